#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// A verb of the kyvsim tool. Each facility registers its verbs from its own
// source file with a static KyvsimVerb, so the tool grows without a central list.
struct KyvsimVerb {
    using Handler = std::function<int(const std::vector<std::string>& args)>;

    KyvsimVerb(const std::string& name, const std::string& usage, Handler handler);

    struct Entry {
        std::string usage;
        Handler handler;
    };
    static std::map<std::string, Entry>& all();
};
