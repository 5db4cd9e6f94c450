// Socket errors are reported by their Windows Sockets names, which operators'
// tools already know. This is the one table from errno to those codes and names.
#pragma once

constexpr int WSAEINTR = 10004;
constexpr int WSAEWOULDBLOCK = 10035;

// Maps an errno value onto the Windows Sockets error code.
int wsa_code_from_errno(int err);

// The printed name of a Windows Sockets error code.
const char* wsa_error_name(int code);
