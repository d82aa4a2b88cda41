#pragma once
// Shared helpers of the test programs: where things are, free loopback ports, scratch folders.

#include <functional>

#include <QString>

namespace sornex_test {

QString sourceDir();      // the project's source tree
QString binaryDir();      // the build tree
QString executablePath(); // the built Sornex executable
QString harvestPath();    // the built sornex-harvest executable
// Copies the built executable into `folder` as "Sornex", an installation of its own (its data
// store lies beside it); the copy's path, or empty when it cannot be made.
QString installCopy(const QString& folder);

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
quint16 freePort();

// The system interpreter, which Debian's python3-* packages serve (another python3 may come
// first on PATH).
QString systemPython();

// Processes events until pred() holds or timeoutMs passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs);

} // namespace sornex_test
