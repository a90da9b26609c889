# Warnings as errors for the project's own code; JUCE and the VST3 SDK keep their own flags.
# Floating-point contraction stays off so that every build rounds the model's arithmetic
# the same way and renders can be compared bit for bit.
function(ondrelix_warning_flags out_var)
    if(MSVC)
        set(flags /W4 /WX /fp:precise)
    else()
        set(flags -Wall -Wextra -Wpedantic -Werror -ffp-contract=off)
    endif()
    set(${out_var} "${flags}" PARENT_SCOPE)
endfunction()

function(ondrelix_set_warnings target)
    ondrelix_warning_flags(flags)
    target_compile_options(${target} PRIVATE ${flags})
endfunction()
