// The unit that builds the project's precompiled header (cmake/pch.cmake); it
// holds no code of its own.
