# kestrune_use_precompiled_header(<target> <library|test>): the precompiled header a
# target compiles with. None yet.
function(kestrune_use_precompiled_header target kind)
endfunction()
