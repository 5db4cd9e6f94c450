// The lineup file: a plain-text table of every occupied slot, kept current
// for tools outside the server.
#pragma once

// Rewrites the lineup file named by --lineup-file, if any. The new table is
// written beside it and renamed into place, so a reader sees either the old
// file or the new one, never a partial one. Failures are reported on the
// console log and leave the old file as it was.
void write_lineup();
