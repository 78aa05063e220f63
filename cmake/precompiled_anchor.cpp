// The source the precompiled-header owner targets compile: their header is all they make.
