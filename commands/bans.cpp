#include "commands/bans.h"

// Nobody is banned until the ban list and ban file exist.
bool check_ban(int, uint32_t, char* message, size_t message_size) {
  if (message_size > 0) message[0] = '\0';
  return true;
}
