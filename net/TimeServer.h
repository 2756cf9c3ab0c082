// SPDX-License-Identifier: MIT
#pragma once

#include <future>
#include <memory>

class CTimeServerPorts;

// The port that the time-reply listener started last was given.
extern int g_nServerPort;

// A listener's thread: answers every connection on nPort (its low 16 bits) with
// the time and closes it, until the listener itself fails. `started` receives 0
// once it listens, or the error number that kept it from listening (-1 when the
// thread could not be prepared). Always returns 0.
unsigned int TimeServerThreadProc(int nPort, std::promise<int> started, std::shared_ptr<CTimeServerPorts> pPorts);
