#ifndef FARMPORTS_H
#define FARMPORTS_H

#include <QtGlobal>

// The farm's ports, fixed and the same on every machine: machines find each
// other by broadcast without being configured, so a changed number splits the
// farm from every machine still using the old one.
namespace FarmPorts {
// TCP: a worker takes one task record per connection from the server.
constexpr quint16 workerTask = 6667;
// UDP: a worker hears the server's calls and the stop order, sent by broadcast.
constexpr quint16 workerUdp = 6668;
// UDP: the server hears the workers' answers and Auto Select's server queries.
constexpr quint16 serverUdp = 6669;
// UDP: every machine hears Auto Select's priorities and the server's answers.
constexpr quint16 autoSelectUdp = 6670;
// TCP: the server takes one result record per connection from a worker, in every mode.
constexpr quint16 serverResult = 6682;
// HTTP: the server's status page, for browsers and the window's own web view.
constexpr quint16 statusPage = 8080;
} // namespace FarmPorts

// What the server takes in: jobs sent to the status port from the command line,
// frames held while its disk is full.
namespace FarmLimits {
// A job's scene travels in one QByteArray, which Qt 5 caps below 2 GiB.
constexpr qint64 submittedSceneBytes = 2147483647;
// Scenes arriving at once, each a file being written in the data folder.
constexpr int submissionsAtOnce = 4;
// Submissions taken within any minute: a looping script must not fill the disk.
constexpr int submissionsPerMinute = 30;
// Left free on the data folder's disk beside a submitted scene, for the frames.
constexpr qint64 submissionDiskReserveBytes = 256LL * 1024 * 1024;
// Encoded frames the server holds in memory while its disk cannot take them.
constexpr qint64 heldFrameBytes = 256LL * 1024 * 1024;
} // namespace FarmLimits

#endif // FARMPORTS_H
