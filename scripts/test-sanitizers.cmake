# Sanitizer configuration of the whole project, for the presets "asan" and "tsan" (which
# scripts/test-sanitizers.sh runs). Included through CMAKE_PROJECT_INCLUDE, so the project's own
# CMake files stay as they are:
#
#   cmake --workflow --preset asan
#   cmake --workflow --preset tsan
#
# address: AddressSanitizer + UndefinedBehaviorSanitizer, every finding fatal, plus
#          libFuzzer's coverage instrumentation (fuzzer-no-link) so that the fuzz targets of
#          the same build are guided through the processor, the model and JUCE's parsers.
# thread:  ThreadSanitizer.
#
# Both build at -O1 with line tables only: fast enough to run, stacks with file and line.
# The build type is RelWithDebInfo because JUCE's Release configuration adds -O3 and LTO.

set(ONDRELIX_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan) or thread (TSan)")

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the sanitizer builds need clang (configure with CMAKE_CXX_COMPILER=clang++)")
endif()

if(ONDRELIX_SANITIZE STREQUAL "address")
    set(ondrelix_sanitize_flags "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer")
    set(ondrelix_sanitize_compile_only "-fsanitize=fuzzer-no-link")
    set(ondrelix_sanitize_link "-fsanitize=address,undefined")
elseif(ONDRELIX_SANITIZE STREQUAL "thread")
    set(ondrelix_sanitize_flags "-fsanitize=thread -fno-omit-frame-pointer")
    set(ondrelix_sanitize_compile_only "")
    set(ondrelix_sanitize_link "-fsanitize=thread")
else()
    message(FATAL_ERROR "ONDRELIX_SANITIZE must be address or thread, not '${ONDRELIX_SANITIZE}'")
endif()

foreach(language C CXX)
    set(CMAKE_${language}_FLAGS "${CMAKE_${language}_FLAGS} ${ondrelix_sanitize_flags} ${ondrelix_sanitize_compile_only}")
    set(CMAKE_${language}_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only -DNDEBUG")
endforeach()

foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS "${CMAKE_${kind}_LINKER_FLAGS} ${ondrelix_sanitize_link}")
endforeach()

# Runs once every target exists.
function(ondrelix_sanitizer_target_fixups)
    # The VST3 module is a shared object: its references to the sanitizer runtime are left
    # for the executable that loads it (every host in this build is instrumented and carries
    # the runtime). JUCE links modules with --no-undefined; -z undefs, later on the line,
    # lifts that for the module alone.
    if(TARGET VeskOndrelix_VST3)
        target_link_options(VeskOndrelix_VST3 PRIVATE "-Wl,-z,undefs")
    endif()
endfunction()

cmake_language(DEFER CALL ondrelix_sanitizer_target_fixups)
