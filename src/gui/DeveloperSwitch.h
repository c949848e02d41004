#pragma once

// The developer switch of the product key, as the desktop program reads it
// wherever it looks: on only for the exact text "1", so that "01", " 1" or
// "true" leave the log encrypted and the back end's shortcuts page in place,
// as they do for the GUI log's own start.
class DeveloperSwitch {
public:
    static bool isOn();
};
