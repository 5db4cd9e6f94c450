// Scripts ("exec") and operator-defined extension commands.
#pragma once

#include <cstddef>

// The command line an extension runs, terminating zero included.
constexpr size_t EXTENSION_LINE_SIZE = 1024;
// A script line: at most 254 characters and its line feed, and the zero.
constexpr size_t SCRIPT_LINE_SIZE = 256;

// The "exec" handler: runs the script named by the rest of the line.
void cmd_exec(int issuer, const char* line);

// Runs each line of a script file through the interpreter on behalf of the
// issuer, with the issuer's rights; replies go to the issuer.
void run_script(int issuer, const char* file_name);

// Builds an extension's command line: the template with "${uid}" and
// "${slot}" filled in for the issuer, then the arguments with every byte that
// is not a letter, digit or one of " _.,/-+" replaced. False when the result
// does not fit the buffer.
bool expand_template(int issuer, const char* command_template, const char* args,
                     char (&line)[EXTENSION_LINE_SIZE]);

// Runs an extension command: its template expanded with the issuer and the
// arguments (the rest of the command line after the name, starting with its
// blank), through the shell, waiting for it to finish.
void run_extension(int issuer, const char* command_template, const char* args);
