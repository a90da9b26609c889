# The framework's VST3 client is compiled into our module from the installed JUCE package, so
# the host-facing faults in it are ours to mend. ondrelix_patch_vst3_client() copies the client
# module into the build folder, applies the project's patches to the copy and points the client
# target's sources at it; the rest of the framework is used from the package as it is. Linux and
# Windows (cross) builds both go through here.
#
# The patches live in cmake/juce-vst3-client/ as unified diffs against JUCE 7.0.5's module
# folder. A framework upgrade must re-apply or drop each one: configuring fails loudly when one
# no longer applies.

# In the order they apply: each one is against the copy as the one before it left it.
set(ONDRELIX_VST3_CLIENT_PATCHES
    "${CMAKE_CURRENT_LIST_DIR}/juce-vst3-client/host-input-guards.patch"
    "${CMAKE_CURRENT_LIST_DIR}/juce-vst3-client/module-factory.patch")

function(ondrelix_patch_vst3_client)
    set(client_target juce_audio_plugin_client_VST3)
    get_target_property(module_root juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
    set(original "${module_root}/juce_audio_plugin_client")
    set(copy_root "${CMAKE_BINARY_DIR}/juce-vst3-client")
    set(copy "${copy_root}/juce_audio_plugin_client")

    find_program(ONDRELIX_PATCH_PROGRAM patch REQUIRED)

    # Redo the copy only when a patch or the package changed, so that a plain reconfigure does
    # not rebuild the client.
    set(fingerprint "${original};utility-linked")
    foreach(patch_file IN LISTS ONDRELIX_VST3_CLIENT_PATCHES)
        file(SHA256 "${patch_file}" patch_hash)
        string(APPEND fingerprint ";${patch_hash}")
    endforeach()
    file(SHA256 "${original}/VST3/juce_VST3_Wrapper.cpp" wrapper_hash)
    string(APPEND fingerprint ";${wrapper_hash}")

    set(stamp "${copy_root}/applied.stamp")
    set(applied "")
    if(EXISTS "${stamp}")
        file(READ "${stamp}" applied)
    endif()

    if(NOT applied STREQUAL fingerprint)
        file(REMOVE_RECURSE "${copy_root}")
        file(MAKE_DIRECTORY "${copy_root}")
        file(COPY "${original}" DESTINATION "${copy_root}")

        # No patch touches utility/: the copy links back to the package's, so that a header
        # reached both through the copy and through the package's module header is one file.
        # clang tells #pragma once files apart by identity and would define
        # utility/juce_CreatePluginFilter.h twice (gcc goes by content and time stamp).
        file(REMOVE_RECURSE "${copy}/utility")
        file(CREATE_LINK "${original}/utility" "${copy}/utility" SYMBOLIC)

        foreach(patch_file IN LISTS ONDRELIX_VST3_CLIENT_PATCHES)
            execute_process(
                COMMAND "${ONDRELIX_PATCH_PROGRAM}" --forward --batch --silent -p1 -i "${patch_file}"
                WORKING_DIRECTORY "${copy}"
                RESULT_VARIABLE result
                OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
            if(NOT result EQUAL 0)
                message(FATAL_ERROR "${patch_file} does not apply to ${original}:\n${output}")
            endif()
        endforeach()

        file(WRITE "${stamp}" "${fingerprint}")
    endif()

    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        ${ONDRELIX_VST3_CLIENT_PATCHES})

    get_target_property(sources ${client_target} INTERFACE_SOURCES)
    list(TRANSFORM sources REPLACE "^${original}/" "${copy}/")
    set_property(TARGET ${client_target} PROPERTY INTERFACE_SOURCES "${sources}")
endfunction()
