// The desktop program built for the exception-net tests: once its event
// loop runs, a slot throws the exception that KYV_TEST_THROW names.
#include <QCoreApplication>
#include <QTimer>

#include <stdexcept>

namespace {

void throwFromLoop()
{
    const QByteArray kind = qgetenv("KYV_TEST_THROW");
    if (kind.isEmpty())
        return;
    QTimer::singleShot(0, [kind] {
        if (kind == "logic_error")
            throw std::logic_error("thrown by the test");
        throw std::out_of_range("thrown by the test");
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(throwFromLoop)
