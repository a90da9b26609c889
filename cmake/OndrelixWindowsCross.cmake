# Project include for the Windows cross build (the "windows" preset passes it as
# CMAKE_PROJECT_INCLUDE): once the whole tree is configured, the plug-in target gets what its
# mingw-w64 build needs (OndrelixWindowsModule.cmake), without any Windows-only lines in the
# plug-in's own CMakeLists.txt.
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/OndrelixWindowsModule.cmake")

# What the build needs from the machine, found here when not given, so that the "windows" preset
# configures by hand as it does from scripts/build-windows.sh.
if(NOT JUCE_DIR)
    # The toolchain file confines package searches to the mingw sysroot; JUCE's CMake package
    # and its native juceaide come from juce-modules-source.
    execute_process(COMMAND dpkg -L juce-modules-source
        OUTPUT_VARIABLE _ondrelix_juce_files RESULT_VARIABLE _ondrelix_dpkg_result)
    string(REGEX MATCH "[^\n]*/JUCEConfig\\.cmake" _ondrelix_juce_config "${_ondrelix_juce_files}")
    if(NOT _ondrelix_dpkg_result EQUAL 0 OR NOT _ondrelix_juce_config)
        message(FATAL_ERROR "juce-modules-source has no JUCEConfig.cmake (scripts/install-deps.sh installs it)")
    endif()
    get_filename_component(_ondrelix_juce_dir "${_ondrelix_juce_config}" DIRECTORY)
    set(JUCE_DIR "${_ondrelix_juce_dir}" CACHE PATH "JUCE's CMake package folder" FORCE)
endif()

if(NOT ONDRELIX_MINGW_DEPS)
    # Cached by the script, so only the first configure of a machine builds anything.
    execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-mingw-deps.sh"
        OUTPUT_VARIABLE _ondrelix_deps_output RESULT_VARIABLE _ondrelix_deps_result)
    string(STRIP "${_ondrelix_deps_output}" _ondrelix_deps_output)
    string(REGEX MATCH "[^\n]*$" _ondrelix_deps_prefix "${_ondrelix_deps_output}")
    if(NOT _ondrelix_deps_result EQUAL 0 OR NOT _ondrelix_deps_prefix)
        message(FATAL_ERROR "scripts/build-mingw-deps.sh failed")
    endif()
    set(ONDRELIX_MINGW_DEPS "${_ondrelix_deps_prefix}" CACHE PATH "Prefix with static mingw-w64 libpng and libjpeg" FORCE)
endif()

set(ONDRELIX_WINDOWS_PLUGIN_TARGET "VeskOndrelix" CACHE STRING "JUCE plug-in target of the Windows build")

function(_ondrelix_windows_cross_finish)
    if(NOT TARGET ${ONDRELIX_WINDOWS_PLUGIN_TARGET})
        message(FATAL_ERROR "No plug-in target ${ONDRELIX_WINDOWS_PLUGIN_TARGET} in this build")
    endif()
    ondrelix_windows_module(${ONDRELIX_WINDOWS_PLUGIN_TARGET})
endfunction()

cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _ondrelix_windows_cross_finish)
