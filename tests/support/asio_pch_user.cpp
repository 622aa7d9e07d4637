// The tests' copy of the runtime's precompiled Asio header is made for this file, which
// needs nothing else (see tests/CMakeLists.txt).
