/*
 * Turns what the core writes on the socket into this class's signals. A read is cut at zero bytes
 * into messages and at newlines into lines, lines are parsed as JSON records, and a record's code
 * picks the signal to emit. A last line that does not parse is kept in mPendingText and tried
 * again in front of later text, even across reads. The last seen phase, version, quality and state
 * values stay in members, mainly to tell a change from a repeat. One ReadState runs through a
 * whole read so that a burst of VPN states can be thinned out.
 */
#include "common/vpnservicemanager/VPNServiceManager.h"

#include "common/NameTables.h"
#include "common/vpnservicemanager/VPNServiceLog.h"
#include "common/vpnservicemanager/VPNServiceTimings.h"

#include <QJsonDocument>

// What one read of the socket remembers across its records.
struct VPNServiceManager::ReadState {
    // While false, the next VPN state is applied at once, so a read never holds back its first
    // one.
    bool sawState = false;
    qint64 lastStateSecond = 0;
    // A throttled VPN state that no later record of the read replaced.
    std::optional<int> deferredState;
};

namespace {

// Gives an empty object for broken JSON and for JSON that is not an object, so callers test
// isEmpty() for failure; a plain {} counts as failure too.
QJsonObject parseObject(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString textOf(const QJsonObject& record, const char* name)
{
    return record.value(name).toString();
}

// Takes a number sent bare or as text: 12 and "12" both give 12.0, and text that is no number
// gives 0.
double numberOf(const QJsonValue& value)
{
    return value.isString() ? value.toString().toDouble() : value.toDouble();
}

QString name(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

void VPNServiceManager::socket_readyRead()
{
    mReceiveTimer->start(static_cast<int>(VPNServiceTimings::current().receiveWatchdog.count()));
    const QList<QByteArray> messages = mSocket->readAll().split('\0');
    VPN_LOG(LOG_TRACE, QStringLiteral("Got message with %1 messages, splitting on \\0 character").arg(messages.size()));
    ReadState read;
    for (const QByteArray& message : messages) {
        if (message.isEmpty())
            continue;
        // The core writes UTF-8.
        const QString text = QString::fromUtf8(message);
        VPN_LOG(LOG_TRACE, QStringLiteral("Parsing message from core %1").arg(text));
        const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
        // The status timer starts over with each message, so it can run out only after a quiet
        // spell.
        mStatusTimer->start(static_cast<int>(VPNServiceTimings::current().statusRequest.count()));
        handleLines(lines, read);
    }
    // The throttle keeps a burst of state changes down to one signal a
    // second, but the state the core ended the burst in must not be lost:
    // the shutdown wait and the window act on it.
    if (read.deferredState)
        applyVpnState(*read.deferredState);
}

// Adds to the kept text, so a record may arrive in more than two pieces. Past the limit the new
// line goes as well: with 1,000,000 characters kept, a line of 50,000 makes 1,050,000, over
// 1,048,576, and both are dropped.
void VPNServiceManager::keepFragment(const QString& line)
{
    if (mPendingText.size() + line.size() > kMaxPendingText) {
        VPN_LOG(LOG_WARN, QStringLiteral("Dropping %1 characters of notification text that never made a whole record").arg(mPendingText.size() + line.size()));
        mPendingText.clear();
        return;
    }
    mPendingText += line;
}

// Tries a line alone, then behind the kept fragment, then joined with the line after it. When a
// read ends in {"code":2, that text is kept; if the next one starts with 3,"state":5}, the two
// join into code 23 and waiting(5) is emitted.
void VPNServiceManager::handleLines(const QStringList& lines, ReadState& read)
{
    for (int i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        QJsonObject record = parseObject(line);
        if (record.isEmpty()) {
            VPN_LOG(LOG_WARN, QStringLiteral("Unable to extract notification from text %1").arg(line));
            record = parseObject(mPendingText + line);
            if (record.isEmpty()) {
                if (i == lines.size() - 1) {
                    keepFragment(line);
                    return;
                }
                // The split took the newline away, so a record broken over two lines is whole
                // again once they are put together.
                VPN_LOG(LOG_DEBUG, "Trying appending two messages together to find valid json");
                const QString joined = line + lines[i + 1];
                record = parseObject(joined);
                if (record.isEmpty()) {
                    VPN_LOG(LOG_WARN, QStringLiteral("Unable to extract notification from text %1").arg(joined));
                    continue;
                }
                ++i;
            }
            VPN_LOG(LOG_DEBUG, "Combining last notification with this one created valid json, parsing");
        }
        // A whole record: whatever fragment was kept belongs to nothing now.
        mPendingText.clear();
        handleNotification(record, line, read);
    }
}

// Stores the state before emitting, so a slot that calls vpnStateNow() sees the new value. A
// repeated state skips only the log line and is still signalled.
void VPNServiceManager::applyVpnState(int state)
{
    if (state != mVpnState)
        VPN_LOG(LOG_DEBUG, QStringLiteral("Got state change to %1").arg(name(vpnStateToString(state))));
    mVpnState = state;
    emit stateChanged(static_cast<vpnState>(state));
}

// The meaning of state depends on the code: a VPN state, a flag, seconds or a command number.
// Missing fields read as 0 or empty text. The line serves only for log text; the values come from
// the record.
void VPNServiceManager::handleNotification(const QJsonObject& record, const QString& line, ReadState& read)
{
    const int code = record.value("code").toInt();
    const int state = record.value("state").toInt();
    const int phase = record.value("phase").toInt();
    const int phaseStep = record.value("phaseStep").toInt();
    if (phase != mPhase || phaseStep != mPhaseStep) {
        VPN_LOG(LOG_INFO, QStringLiteral("Core is in step %1 of phase %2").arg(phaseStep).arg(name(phaseToString(phase))));
        mPhase = phase;
        mPhaseStep = phaseStep;
    }
    QString version = textOf(record, "version");
    if (version.isEmpty())
        version = QStringLiteral("3.3.22");
    // Checked on every record before the switch, but signalled only when it differs from the last
    // one seen.
    if (version != mCoreVersion) {
        mCoreVersion = version;
        emit versionNotification(version);
    }

    switch (code) {
    case 0: {
        const qint64 second = QDateTime::currentSecsSinceEpoch();
        // The gap is counted in whole seconds and must be at least 2. States 1, 2 and 4 read
        // within one second give signals for 1 and 4: 1 is applied here, 4 overwrites 2 in
        // deferredState and is applied at the end of the read.
        const bool act = !read.sawState || second - read.lastStateSecond > 1;
        read.sawState = true;
        read.lastStateSecond = second;
        if (act) {
            // An older held-back state must go, or it would be applied after this newer one.
            read.deferredState.reset();
            applyVpnState(state);
        } else {
            read.deferredState = state;
        }
        break;
    }
    case 1:
        VPN_LOG(LOG_DEBUG, QStringLiteral("Got status word change to %1").arg(name(statusWordToString(state))));
        // The same number means something else here than under code 0: 6 is wordConnected, not
        // ExitingService.
        emit stateWord(static_cast<vpnGenericState>(state));
        break;
    case 2: {
        const QJsonObject bytes = record.value("bytecount").toObject();
        emit bytesUpdate(numberOf(bytes.value("in")), numberOf(bytes.value("out")));
        break;
    }
    case 3: {
        const QString ip = textOf(record, "ip");
        VPN_LOG(LOG_DEBUG, QStringLiteral("Got vpn ip from core: %1").arg(ip));
        emit vpnIpChanged(ip);
        break;
    }
    case 5:
        VPN_LOG(LOG_INFO, "Got home data from core");
        emit homeData(textOf(record, "data"));
        break;
    case 6:
        if (state != 0)
            VPN_LOG(LOG_WARN, "Verify became active, switching to status screen");
        else
            VPN_LOG(LOG_WARN, "Verify failed, switching to pin screen");
        emit verifyFailed(state == 0);
        break;
    case 7:
        VPN_LOG(LOG_WARN, "Core told gui to quit without disconnecting, so quitting");
        emit quit();
        break;
    case 8:
        VPN_LOG(LOG_DEBUG, "Core is paused because of pauseConnection, switching to core paused gui state");
        emit corePaused();
        break;
    case 9:
        VPN_LOG(LOG_WARN, "Core was unable to assign ip address, showing ip failure page");
        emit ipFailure();
        break;
    case 10:
        emit registrationResult(textOf(record, "result"));
        break;
    case 11:
        emit commandError();
        break;
    case 12:
        emit connectTime(QDateTime::fromSecsSinceEpoch(state, Qt::UTC));
        break;
    case 13:
        VPN_LOG(LOG_WARN, QStringLiteral("Got no internet, will retry in %1 seconds").arg(state));
        emit noInternet(state);
        break;
    case 14: {
        const QString address = textOf(record, "address");
        VPN_LOG(LOG_DEBUG, QStringLiteral("Got mac address notification from core: %1").arg(address));
        emit macAddress(address);
        break;
    }
    case 15:
        emit filescanPaused(state);
        break;
    case 16:
        emit cleaningUp();
        break;
    case 17:
        emit showSupport(state);
        break;
    case 18:
        VPN_LOG(LOG_DEBUG, QStringLiteral("Got updateReady notification from core: %1").arg(state));
        emit updateReady(state == 1);
        break;
    case 19: {
        const QString quality = textOf(record, "quality");
        if (quality != mQuality)
            VPN_LOG(LOG_INFO, QStringLiteral("Got quality notification: %1").arg(quality));
        mQuality = quality;
        // The quality is JSON text inside a JSON string, so it needs a second parse. mQuality only
        // keeps repeats out of the log; a repeat that parses is still signalled.
        const QJsonObject parsed = parseObject(quality);
        if (parsed.isEmpty()) {
            VPN_LOG(LOG_WARN, QStringLiteral("Unable to extract quality from text %1").arg(quality));
            break;
        }
        emit updateQuality(textOf(parsed, "text"), textOf(parsed, "color"));
        break;
    }
    case 20: {
        const QString text = textOf(record, "text");
        const QJsonObject parsed = parseObject(text);
        if (parsed.isEmpty()) {
            VPN_LOG(LOG_WARN,
                    QStringLiteral("Unable to extract text from conflicanalyzer failure notification text %1").arg(text));
            break;
        }
        VPN_LOG(LOG_INFO, "Analyzer failure notification, notifying user.");
        // The core puts the flag beside "text", not inside it.
        emit analyzerFailed(textOf(parsed, "title"), textOf(parsed, "message"), record.value("connectionType").toBool());
        break;
    }
    case 21:
        VPN_LOG(LOG_INFO, QStringLiteral("Multiple users notification with value: %1").arg(state));
        emit multipleUsers(state == 1);
        break;
    case 22:
        endLogCollect();
        emit logsCopied(textOf(record, "text"));
        break;
    case 23:
        emit waiting(state);
        break;
    case 24:
        VPN_LOG(LOG_DEBUG, "MFA requested");
        emit mfaRequested();
        break;
    case 25:
        if (state != mStartPaused)
            VPN_LOG(LOG_INFO, QStringLiteral("StartPaused from identity api value: %1").arg(state));
        mStartPaused = state;
        emit startPaused(state == 1);
        break;
    case 26:
        VPN_LOG(LOG_INFO, QStringLiteral("mfa enabled notification: %1").arg(state));
        emit mfaEnabled(state == 1);
        break;
    case 27:
        if (state != mAuthLevel)
            VPN_LOG(LOG_INFO, QStringLiteral("auth level is now: %1").arg(state));
        mAuthLevel = state;
        emit authLevelChanged(state, textOf(record, "email"));
        break;
    case 28:
        emit lztEnforcing(state, textOf(record, "resumetime"), textOf(record, "overrideMessage"));
        break;
    case 29:
        emit lztCanDisable(state);
        break;
    case 30: {
        const QString text = textOf(record, "text");
        const QJsonObject parsed = parseObject(text);
        if (parsed.isEmpty()) {
            VPN_LOG(LOG_WARN, QStringLiteral("Unable to extract text from analyzer passed notification text %1").arg(text));
            break;
        }
        VPN_LOG(LOG_INFO, "Analyzer pass notification, hiding box if visible");
        emit analyzerPassed(textOf(parsed, "title"));
        break;
    }
    case 31:
        emit subscriptionData(textOf(record, "data"));
        break;
    case 32:
        endLogCollect();
        emit logsError(textOf(record, "message"));
        break;
    case 33: {
        VPN_LOG(LOG_INFO, QStringLiteral("Got server notification: %1").arg(line));
        // Unlike codes 20 and 30, the content is a nested object rather than JSON text, so it is
        // not parsed again.
        const QJsonValue data = record.value("data");
        if (!data.isObject() || data.toObject().isEmpty()) {
            VPN_LOG(LOG_WARN, QStringLiteral("Unable to extract text from server passed notification text %1").arg(line));
            break;
        }
        emit updateServers(textOf(data.toObject(), "auth"), textOf(data.toObject(), "api"));
        break;
    }
    case 4:
        // Without a cmd the slot gets -1, which is no value of commands.
        emit commandAcknowledged(record.value("cmd").toInt(-1));
        break;
    case 34:
        emit lztEnabled(state, textOf(record, "message"));
        break;
    case 35: {
        const QString result = textOf(record, "result");
        VPN_LOG(LOG_INFO, QStringLiteral("Got operation result notification: %1, result: %2").arg(state).arg(result));
        // Here state is the command number and indexes the array, so 0 to 20 pass and 21 is
        // ignored. State 19 with result "1" stores operationSucceeded for cmdUnlock; text that is
        // no number stores 0, operationFailed.
        if (state >= 0 && state < kCommandCount)
            mOperationResults[static_cast<size_t>(state)] = result.toInt();
        break;
    }
    default:
        // An unknown code emits no signal of its own, though its phase and version were already
        // taken in above.
        break;
    }
}
