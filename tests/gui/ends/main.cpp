#include <QApplication>
#include <QByteArray>

int runEnd(const QByteArray& name);
int runEndsTest(int argc, char** argv);

// Each way the program ends runs in a child of its own ("--end NAME"): an
// end sets the process-wide exiting flag and shuts the log, which nothing
// after it in one process could survive.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--end")
        return runEnd(argv[2]);
    return runEndsTest(argc, argv);
}
