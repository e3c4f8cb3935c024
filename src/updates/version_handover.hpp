#pragma once
// The hand-over between the version that installs an update and the version
// it installed.
//
// The installing version starts the new one as its child, with one end of a
// socket as descriptor 3 (named in BRENVOLTA_UPDATE_CONFIRM_FD). The new
// version takes that socket before anything else and, once its context is
// built and its main window exists, writes "started {version}". The old one
// then stops serving the single-instance socket and sends it, with the later
// starts it held (each still unacknowledged), over that socket; the new
// version answers "taken". Only then is the update committed: the old one
// writes "committed" and ends with status 0, and the new one serves the
// socket and handles the held starts. Before "taken" a failure on either
// side undoes the update (the old version writes "refused", ends the new
// one and serves again); after it the new version goes on as long as
// `current` names it, even when the old one ends without the word.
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
// place of this process).
void prepare_installation_at_start();

// At setup, before any window: a new version installed to start later (a
// page asked to stay) is switched to when it is newer than the current one;
// this first instance passes it the single-instance socket and the later
// starts it held, and ends with status 0. One that is not newer is dropped.
// On failure the switch is undone and this program runs on.
void switch_to_waiting_version(const shell::AppHandle& app);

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
