// Inactivity: silent Spectators time out, idle Players fall asleep.
#pragma once

void check_inactivity();
