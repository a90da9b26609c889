# Project include for the Windows cross build (scripts/build-windows.sh passes it as
# CMAKE_PROJECT_INCLUDE): once the whole tree is configured, the plug-in target gets what its
# mingw-w64 build needs (OndrelixWindowsModule.cmake), without any Windows-only lines in the
# plug-in's own CMakeLists.txt.
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/OndrelixWindowsModule.cmake")

set(ONDRELIX_WINDOWS_PLUGIN_TARGET "VeskOndrelix" CACHE STRING "JUCE plug-in target of the Windows build")

function(_ondrelix_windows_cross_finish)
    if(NOT TARGET ${ONDRELIX_WINDOWS_PLUGIN_TARGET})
        message(FATAL_ERROR "No plug-in target ${ONDRELIX_WINDOWS_PLUGIN_TARGET} in this build")
    endif()
    ondrelix_windows_module(${ONDRELIX_WINDOWS_PLUGIN_TARGET})
endfunction()

cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _ondrelix_windows_cross_finish)
