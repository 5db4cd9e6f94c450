// Scripts ("exec") and operator-defined extension commands.
#pragma once

// Runs an extension command: its template expanded with the issuer and the
// arguments (the rest of the command line after the name).
void run_extension(int issuer, const char* command_template, const char* args);
