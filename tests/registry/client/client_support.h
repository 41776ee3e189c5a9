// Support for the client libraries' tests. The fresh-process runner
// (CVREG_FRESH_PROCESS) and the test daemon come from the registry's test
// support (fresh_process.h, test_daemon.h); the program's main enters the
// private mount namespace, where the daemon's socket directory is a tmpfs.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <string>

#include "daemon_fixture.h"
#include "fake_engine_control.h"
#include "fresh_process.h"
#include "ks_base.h"
#include "private_mounts.h"
#include "test_daemon.h"

namespace cvregtest {

// Seconds since start, as a double.
double SecondsSince(std::chrono::steady_clock::time_point start);

// Sockets of this process whose peer is the given process.
int SocketsConnectedTo(pid_t peer);

// The facility 2033 code of a status word, or -1 for success.
int Code(UINT32 status);

// A fresh empty folder, removed when this process exits.
std::string ScratchDir();

// A registry database with both roots, made by cvregtool import in a fresh
// folder that is removed when this process exits; its absolute path.
std::string ImportedRegistry();

// The exit status of `cvregtool check` on the database in dir: 0 when the
// database opens, 1 when it does not (such as while another process holds
// it); -1 when the tool did not run.
int ToolCheck(const std::string &dir);

} // namespace cvregtest
