// The stations brenlo-status reports when it is given no folder: every
// folder under /var/lib/brenlo/, links followed (systemd's DynamicUser=
// makes each /var/lib/brenlo/NAME a link into /var/lib/private/brenlo/).
#ifndef BRENLO_STATUS_STATION_FOLDERS_H
#define BRENLO_STATUS_STATION_FOLDERS_H

#include <string>
#include <vector>

constexpr const char* kStationsRoot = "/var/lib/brenlo";

// The folders directly under `root` (hidden ones left out), sorted by name.
// False, with `error` set, when `root` cannot be read.
bool stationFolders(const std::string& root, std::vector<std::string>& folders, std::string& error);

#endif
