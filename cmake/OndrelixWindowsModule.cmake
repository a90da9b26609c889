# What the 64-bit Windows (mingw-w64) build of a JUCE 7.0.5 plug-in target needs beyond what
# JUCE's CMake does by itself. OndrelixWindowsCross.cmake applies it to the plug-in target at the
# end of configuration; calling it again for the same target changes nothing.
#
#   ondrelix_windows_module(<juce plug-in target>)
#
# ONDRELIX_MINGW_DEPS names the prefix that scripts/build-mingw-deps.sh printed (static libpng and
# libjpeg); zlib comes from Debian's libz-mingw-w64-dev.

include_guard(GLOBAL)
set(_ondrelix_windows_module_dir "${CMAKE_CURRENT_LIST_DIR}")
set(ONDRELIX_MINGW_DEPS "" CACHE PATH "Prefix with static mingw-w64 libpng and libjpeg")

function(ondrelix_windows_module target)
    if(NOT MINGW)
        return()
    endif()
    get_target_property(done ${target} ONDRELIX_WINDOWS_MODULE)
    if(done)
        return()
    endif()
    set_target_properties(${target} PROPERTIES ONDRELIX_WINDOWS_MODULE TRUE)
    if(NOT ONDRELIX_MINGW_DEPS OR NOT EXISTS "${ONDRELIX_MINGW_DEPS}/lib/libpng16.a"
       OR NOT EXISTS "${ONDRELIX_MINGW_DEPS}/lib/libjpeg.a")
        message(FATAL_ERROR "ONDRELIX_MINGW_DEPS must name the prefix printed by scripts/build-mingw-deps.sh")
    endif()

    # Debian's JUCE is patched to use the system's zlib, libpng and libjpeg instead of its own
    # copies, so they are linked here, statically, in dependency order.
    find_library(ONDRELIX_MINGW_ZLIB NAMES libz.a REQUIRED)
    target_include_directories(${target} SYSTEM BEFORE PRIVATE
        "${_ondrelix_windows_module_dir}/mingw-include"
        "${ONDRELIX_MINGW_DEPS}/include")
    target_link_libraries(${target} PRIVATE
        "${ONDRELIX_MINGW_DEPS}/lib/libpng16.a"
        "${ONDRELIX_MINGW_DEPS}/lib/libjpeg.a"
        "${ONDRELIX_MINGW_ZLIB}")

    # Neither codec's library is available for MinGW, and the plug-in reads no audio files.
    target_compile_definitions(${target} PUBLIC JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0)

    # juce_gui_basics' translation unit has more sections than plain COFF allows.
    target_compile_options(${target} PRIVATE -Wa,-mbig-obj)

    # JUCE 7.0.5 gives only applications a version resource; the module gets the same one,
    # written by juceaide from the target's info file and compiled by windres. JUCE writes the
    # info file while it sets the target up, so the resource script is written at configure time
    # too and is a plain source file for whichever directory calls this.
    if(TARGET ${target}_VST3)
        get_target_property(info_file ${target} JUCE_INFO_FILE)
        if(NOT info_file OR NOT EXISTS "${info_file}")
            message(FATAL_ERROR "${target} has no JUCE info file")
        endif()
        set(rc_file "${CMAKE_BINARY_DIR}/${target}_VST3_version.rc")
        get_target_property(juceaide juce::juceaide IMPORTED_LOCATION)
        execute_process(COMMAND "${juceaide}" rcfile "${info_file}" "${rc_file}.new"
            RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "juceaide rcfile failed for ${target}")
        endif()
        file(COPY_FILE "${rc_file}.new" "${rc_file}" ONLY_IF_DIFFERENT)
        file(REMOVE "${rc_file}.new")
        target_sources(${target}_VST3 PRIVATE "${rc_file}")

        # A Windows release module carries no symbol tables (MSVC puts them in a PDB).
        target_link_options(${target}_VST3 PRIVATE $<$<CONFIG:Release>:-s>)
    endif()
endfunction()
