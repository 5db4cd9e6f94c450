// Track, schedule, marshal and race-setting commands: what the server races,
// when queued commands run, who may marshal, and the tunable settings.
#pragma once

// Track list and rotation.
void cmd_listtracks(int issuer, const char* line);
void cmd_settrack(int issuer, const char* line);
void cmd_nexttrack(int issuer, const char* line);
void cmd_addtrack(int issuer, const char* line);
void cmd_removetrack(int issuer, const char* line);

// The command schedule (defined in schedule.cpp).
void cmd_at(int issuer, const char* line);
void cmd_clearschedule(int issuer, const char* line);
void cmd_listschedule(int issuer, const char* line);

// Homologated bike classes.
void cmd_clearclass(int issuer, const char* line);
void cmd_homologate(int issuer, const char* line);

// Track marshals.
void cmd_addmarshal(int issuer, const char* line);
void cmd_removemarshal(int issuer, const char* line);
void cmd_clearmarshals(int issuer, const char* line);
void cmd_listmarshals(int issuer, const char* line);

// Settings.
void cmd_knockout(int issuer, const char* line);
void cmd_maxupdates(int issuer, const char* line);
void cmd_serverrate(int issuer, const char* line);
void cmd_erode(int issuer, const char* line);
