#pragma once

#include "ScriptedCore.h"

#include <QJsonObject>
#include <QString>

#include <memory>

class QObject;

// What the window's suites share in their one process: the simulated root,
// the GUI log and the process-wide core-service client (and with it the
// white label, the tray and the window, each made once per process).
namespace WindowHarness {

// A scripted peer in place of the core, once the client is connected to it.
std::unique_ptr<ScriptedCore> connectPeer();
// Sends the records, then an acknowledgement as a marker, and waits until
// the client has taken the marker in (and so every record before it).
bool deliver(ScriptedCore& peer, const QList<QJsonObject>& records);
// Waits until every command the client sent so far has reached the peer
// (a status request sent after them has).
bool commandsSettled(ScriptedCore& peer);
// The text of a JSON object, as the core puts documents inside a record.
QString json(const QJsonObject& object);
// The simulated host's command journal, as kyvsim lists it.
QString commandJournal();
// Runs kyvsim on the current root.
bool kyvsim(const QStringList& arguments);
// The core's log on the current root.
QString coreLog();
// Waits until the core's log holds the text; on failure prints the core's
// socket lines.
bool waitForCoreLog(const QString& text);

} // namespace WindowHarness
