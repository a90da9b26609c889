# Warnings as errors for the project's own code; JUCE and the VST3 SDK keep their own flags.
# Floating-point contraction stays off so that every build rounds the model's arithmetic
# the same way and renders can be compared bit for bit.
function(ondrelix_set_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /WX /fp:precise)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -ffp-contract=off)
    endif()
endfunction()
