/*
 * Attaches a QSignalSpy to the signals an object's class declares beyond QObject and turns the
 * recorded calls into short texts. The constructor finds the signals through the meta-object, so
 * new ones are picked up without a change here. Recording starts at construction; what was emitted
 * earlier is not seen.
 */
#include "SignalLog.h"

#include <QDateTime>
#include <QMetaMethod>

namespace {

// Types not listed go through toInt, so a value that cannot be converted shows as 0. Dates become
// seconds since the epoch, which keeps them independent of the time zone.
QString show(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? "true" : "false";
    case QMetaType::QDateTime:
        return QString::number(value.toDateTime().toSecsSinceEpoch());
    case QMetaType::Double:
        return QString::number(value.toDouble());
    default:
        return QString::number(value.toInt());
    }
}

} // namespace

SignalLog::SignalLog(const QObject* object, QStringList ignored)
{
    const QMetaObject* meta = object->metaObject();
    // Starting after QObject's own methods leaves out destroyed and objectNameChanged.
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal || ignored.contains(QString::fromLatin1(method.name())))
            continue;
        // The leading "2" is what Qt's SIGNAL macro puts before a signature; the spy's text
        // constructor expects it.
        const QByteArray signal = "2" + method.methodSignature();
        m_spies.push_back({QString::fromLatin1(method.name()), std::make_unique<QSignalSpy>(object, signal.constData())});
    }
}

QStringList SignalLog::events() const
{
    QStringList out;
    // Calls are grouped by signal, so the result does not show the order between two different
    // signals.
    for (const auto& entry : m_spies)
        for (const QList<QVariant>& arguments : *entry.spy) {
            QStringList shown;
            for (const QVariant& argument : arguments)
                shown << show(argument);
            out << entry.name + "(" + shown.join(",") + ")";
        }
    return out;
}

// Finds the first entry with that name, so of several overloads one is counted. An unknown or
// ignored name gives 0 and not an error.
int SignalLog::count(const char* name) const
{
    for (const auto& entry : m_spies)
        if (entry.name == QLatin1String(name))
            return entry.spy->count();
    return 0;
}

void SignalLog::clear()
{
    for (auto& entry : m_spies)
        entry.spy->clear();
}
