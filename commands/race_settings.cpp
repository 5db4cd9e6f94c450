/*
 * Holds the bike class list and knockout text, and puts both back to their starting values.
 */
#include "commands/race_settings.h"

#include <cstring>

char g_class_list[CLASS_LIST_SIZE] = "";
char g_knockout_text[KNOCKOUT_TEXT_SIZE] = "0";

void reset_race_settings() {
  g_class_list[0] = '\0';
  strcpy(g_knockout_text, "0");
}
