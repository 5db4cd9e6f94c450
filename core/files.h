// Opening the operator's files for reading while the server runs.
#pragma once

#include <cstdio>

// Opens path for reading (binary, close-on-exec) when it is a regular file;
// null otherwise. A device would feed a reader without end and a named pipe
// would stop the server until someone writes to it.
FILE* open_regular_file(const char* path);
