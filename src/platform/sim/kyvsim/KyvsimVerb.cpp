/*
 * Stores verbs by name in a function-local static map, built on first use, so registration works
 * in whatever order static objects are initialised.
 */
#include "KyvsimVerb.h"

KyvsimVerb::KyvsimVerb(const std::string& name, const std::string& usage, Handler handler)
{
    all()[name] = Entry{usage, std::move(handler)};
}

std::map<std::string, KyvsimVerb::Entry>& KyvsimVerb::all()
{
    static std::map<std::string, Entry> verbs;
    return verbs;
}
