#pragma once
// The hand-over between the version that installs an update and the version
// it installed.
//
// The installing version starts the new one as its child, with one end of a
// socket as descriptor 3 (named in BRENVOLTA_UPDATE_CONFIRM_FD). The new
// version takes that socket before anything else and, once its context is
// built and its main window exists, writes "started {version}". The old one
// then commits the update, gives up what the new one takes over (the
// single-instance socket), writes "committed" followed by the later starts it
// held, and ends with status 0. Without that confirmation it writes "refused",
// undoes the switch and runs on; a new version that gets no commit ends.
#include <chrono>
#include <string>
#include <vector>

#include "base/semver.hpp"
#include "shell/app.hpp"
#include "shell/facilities/single_instance.hpp"
#include "updates/updater_install.hpp"

namespace bv::updates {

// The start-up side of updates, in every process before anything else: takes
// the confirmation channel of a version started by an update (and marks the
// process as such for the shell's facilities), holds this program's own
// version tree for as long as it runs, and makes an installation whole that
// an interrupted update left behind (which may start the current version in
// place of this process), or starts a new version that was installed to start
// later.
void prepare_installation_at_start();

// Called once the context is built and the main window exists: a version
// started by an update tells the version it replaces that it runs, and which
// version it is. No-op otherwise.
void confirm_update_start(const shell::AppHandle& app);

// How long a new version has to confirm its start: `configured`, unless a
// test build shortens it.
[[nodiscard]] std::chrono::milliseconds confirm_timeout(std::chrono::milliseconds configured);

// Starts the version `installation` was just switched to, with this process's
// command line (a link it was started with opens there too), and waits for
// its confirmation. Confirmed: the update is committed, this process gives up
// what the new version takes over, hands it the later starts `hold` kept, and
// ends with status 0. Otherwise the switch is undone and the failure text
// returned.
[[nodiscard]] std::string hand_over_to_new_version(const shell::AppHandle& app, shell::LaterStartHold& hold,
                                                   const update_install::Installation& installation,
                                                   const std::string& previous, const std::string& version,
                                                   const base::Version& expected, std::chrono::milliseconds timeout);

}  // namespace bv::updates
