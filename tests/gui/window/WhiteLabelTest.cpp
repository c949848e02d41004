/*
 * Writes values into the simulated registry with kyvsim and checks which name, switch state and
 * change signals the watcher derives from them. Checks are run directly through check(), except
 * for one that waits for the watcher's own periodic check. The slots depend on their order: the
 * registry values, the switch and the last accepted name carry over from one to the next.
 */
#include "WindowHarness.h"

#include "gui/WhiteLabel.h"

#include <QtTest>

namespace {

// WOW6432Node is where 64-bit Windows keeps the registry view of 32-bit programs.
const QString kKey = "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect";

} // namespace

// The watcher over the product key, seeded as an administrator would.
class WhiteLabelTest : public QObject {
    Q_OBJECT

    WhiteLabel* m_watcher = nullptr;
    // Signal names in the order they arrived, so a comparison covers the order as well as the set.
    QStringList m_signals;

    bool set(const char* name, const char* value) { return WindowHarness::kyvsim({"reg", "set", kKey, name, value}); }
    // One check, run now, and the signals it gave.
    QStringList check()
    {
        m_signals.clear();
        // The direct connection runs the check before the call returns, so the list is complete.
        // kyvsim is waited for without an event loop, so a timer of this thread cannot pick up the
        // change between set() and this call.
        QMetaObject::invokeMethod(m_watcher, "checkSettings", Qt::DirectConnection);
        return m_signals;
    }

private slots:
    void initTestCase()
    {
        m_watcher = WhiteLabel::instance();
        QVERIFY(m_watcher);
        // The test object is the connection's context: the watcher outlives it, and the connection
        // ends with it.
        connect(m_watcher, &WhiteLabel::whiteLabelChanged, this, [this] { m_signals << "whiteLabelChanged"; });
        connect(m_watcher, &WhiteLabel::applicationNameChanged, this, [this] { m_signals << "applicationNameChanged"; });
        // Nothing set: creation ends unlabelled.
        QVERIFY(!WhiteLabel::isEnabled());
        QCOMPARE(m_watcher->applicationName(), QString("KYV Connect"));
    }

    void onlyTheExactTextsSwitch()
    {
        QVERIFY(set("ApplicationName", "Acme Secure"));
        // A name stored while the label is off gives no signal and does not show.
        QVERIFY(check().isEmpty());
        QCOMPARE(m_watcher->applicationName(), QString("KYV Connect"));
        for (const char* other : {"TRUE", "1", "True", "false"}) {
            QVERIFY(set("WhitelabelEnabled", other));
            QVERIFY2(check().isEmpty(), other);
            QVERIFY2(!WhiteLabel::isEnabled(), other);
        }
        // The periodic check finds the switch; the name kept while off shows at once.
        m_signals.clear();
        QVERIFY(set("WhitelabelEnabled", "true"));
        QVERIFY(QTest::qWaitFor([this] { return !m_signals.isEmpty(); }, 20000));
        // No applicationNameChanged comes along, although the visible name changes: the name
        // itself was taken in by an earlier check.
        QCOMPARE(m_signals, QStringList({"whiteLabelChanged"}));
        QVERIFY(WhiteLabel::isEnabled());
        QCOMPARE(m_watcher->applicationName(), QString("Acme Secure"));
        // Switching off is as strict as switching on: "FALSE" is ignored and the label stays on.
        QVERIFY(set("WhitelabelEnabled", "FALSE"));
        QVERIFY(check().isEmpty());
        QVERIFY(WhiteLabel::isEnabled());
    }

    void bothChangesInOneCheckComeInOrder()
    {
        QVERIFY(set("WhitelabelEnabled", "false"));
        QCOMPARE(check(), QStringList({"whiteLabelChanged"}));
        // Switching off brings the built-in name back.
        QCOMPARE(m_watcher->applicationName(), QString("KYV Connect"));
        QVERIFY(set("WhitelabelEnabled", "true"));
        QVERIFY(set("ApplicationName", "Orbit Access"));
        QCOMPARE(check(), QStringList({"whiteLabelChanged", "applicationNameChanged"}));
        QCOMPARE(m_watcher->applicationName(), QString("Orbit Access"));
    }

    void aRemovedNameKeepsTheLastOne()
    {
        // A missing value and an empty one are treated alike: neither gives a signal nor replaces
        // the last name.
        QVERIFY(WindowHarness::kyvsim({"reg", "del", kKey, "ApplicationName"}));
        QVERIFY(check().isEmpty());
        QVERIFY(set("ApplicationName", ""));
        QVERIFY(check().isEmpty());
        QCOMPARE(m_watcher->applicationName(), QString("Orbit Access"));
        QVERIFY(WhiteLabel::isEnabled());
    }
};

int runWhiteLabelTest(int argc, char** argv)
{
    WhiteLabelTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "WhiteLabelTest.moc"
