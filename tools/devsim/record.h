#pragma once
// The record log: one line per protocol event a test wants to check (a command line, a sync
// datagram, an in-band header), apart from the diagnostic log. Each line is one write to a
// file opened for appending, so a reader sees it at once and never half of it; without a
// record file the lines go to the diagnostic log (stderr). Loop thread only.

#include <string>

namespace devsim {

// Opens (creates, appends to) `path` for every later Record(). Throws std::system_error.
void OpenRecordFile(const std::string& path);

void Record(const std::string& line);

}  // namespace devsim
