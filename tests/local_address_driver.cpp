// SPDX-License-Identifier: MIT
// Runs the local-address lookup on this computer's real address list and prints
// what it saw, so that a test can run it inside a network namespace of its own:
//   list <address> ...      the computer's address list, in order
//   result <0|1> <address>  the lookup's result and output
//   line <rgb hex> <text>   each log line that the lookup wrote (UTF-8)
#include "detect/LocalAddress.h"
#include "log/LogWriter.h"
#include "platform/HostAddresses.h"
#include "support/RecordingEvents.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);

    std::string name;
    std::vector<platform::Ipv4> list;
    std::printf("list");
    if (platform::HostAddresses().HostName(name) && platform::HostAddresses().Addresses(name, list)) {
        for (const platform::Ipv4 address : list)
            std::printf(" %s", platform::AddressText(address).c_str());
    }
    std::printf("\n");

    testing_support::RecordingEvents sink;
    CLogWriter log(sink);
    std::string out;
    const bool found = GetLocalAddress(log, out);
    std::printf("result %d %s\n", found ? 1 : 0, out.c_str());
    for (const testing_support::LogLine& line : sink.Lines())
        std::printf("line %06x %s\n", static_cast<unsigned>(line.color), line.text.toUtf8().constData());
    return 0;
}
