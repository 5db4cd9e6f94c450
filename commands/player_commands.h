// Slot and player commands: racing or watching, gates, kicks, locks, the
// connection limits and the reserve list, listings.
#pragma once

// Each handler has the same shape as the track and schedule commands: the issuing slot and the
// whole command line, command word included, with no return value. Any outcome can only reach the
// issuer through what the handler itself sends.
void cmd_spectate(int issuer, const char* line);
void cmd_play(int issuer, const char* line);
void cmd_listplayers(int issuer, const char* line);
void cmd_debugplayers(int issuer, const char* line);
void cmd_gate(int issuer, const char* line);
void cmd_kick(int issuer, const char* line);
void cmd_lock(int issuer, const char* line);
void cmd_unlock(int issuer, const char* line);
void cmd_lockgate(int issuer, const char* line);
void cmd_unlockgate(int issuer, const char* line);
void cmd_forceplay(int issuer, const char* line);
void cmd_forcespec(int issuer, const char* line);
void cmd_forcegate(int issuer, const char* line);
void cmd_ignore(int issuer, const char* line);
void cmd_allignore(int issuer, const char* line);
void cmd_mute(int issuer, const char* line);
void cmd_maxclients(int issuer, const char* line);
void cmd_maxplayers(int issuer, const char* line);
void cmd_reserve(int issuer, const char* line);
void cmd_unreserve(int issuer, const char* line);
