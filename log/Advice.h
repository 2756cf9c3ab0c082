// SPDX-License-Identifier: MIT
#pragma once

#include <string>

class CLogWriter;

// Advice that names what the user can do next. The engine says which advice
// applies; each face words it for its own controls (the window names its
// buttons and menu commands, velmora-cli its commands).
enum class Advice {
    MapThenTest,             // the local and the public address differ: map the port, then test
    NatLoopback,             // a failed mapping test may only mean the router lacks NAT loopback
    RemovePermanentForward,  // the router took a permanent forward: how to remove it
};

struct CAdvice {
    Advice what = Advice::MapThenTest;
    int port = 0;  // the port that the advice is about, where it names one
};

// How a face names the commands that advice points to, as UTF-8.
struct CAdviceWording {
    std::string mappingTest;     // "...之後，您可以{mappingTest}進行測試。"
    std::string localTest;       // "您也可以先執行{localTest}，確認網路服務之正確性。"
    std::string removeForward;   // "...；請以{removeForward}移除", with %d for the port
};

// Writes the lines of `advice` as `wording` names the face's commands.
void WriteAdvice(CLogWriter& log, const CAdvice& advice, const CAdviceWording& wording);
