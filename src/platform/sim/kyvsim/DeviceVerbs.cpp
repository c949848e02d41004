/*
 * Backs the "device" verb, which lists, adds, changes and removes entries in DeviceTree. A
 * namespace-scope KyvsimVerb object ties the name and help text to a lambda, and the lambda picks
 * the branch by the first word and the word count. A word pattern that fits no branch, or an
 * exception inside one, ends in the usage text and 2. A device number that DeviceTree does not
 * accept gives 1.
 */
#include "KyvsimVerb.h"

#include "platform/devices/DeviceTree.h"

#include <iostream>

namespace {
using namespace kyv::platform;

int usage()
{
    std::cerr << "usage: kyvsim device list | add --class GUID --enumerator E --instance ID [--absent] | "
                 "prop DEVINST KEYGUID PID TEXT | del DEVINST\n";
    return 2;
}

int add(const std::vector<std::string>& args)
{
    DeviceTree::Device device;
    // Counting starts at 1 because args[0] is the word "add" itself.
    for (size_t i = 1; i < args.size(); ++i) {
        bool hasValue = i + 1 < args.size();
        // An option that needs a value but stands last matches no branch and so ends in usage().
        // The ++i consumes the value, so the loop does not read it as an option.
        if (args[i] == "--class" && hasValue)
            device.classGuid = args[++i];
        else if (args[i] == "--enumerator" && hasValue)
            device.enumerator = args[++i];
        else if (args[i] == "--instance" && hasValue)
            device.instanceId = args[++i];
        else if (args[i] == "--absent")
            device.present = false;
        else
            return usage();
    }
    // All three identifying options are required, in any order; only --absent may be left out.
    if (device.classGuid.empty() || device.enumerator.empty() || device.instanceId.empty())
        return usage();
    std::cout << DeviceTree::add(device) << "\n";
    return 0;
}

KyvsimVerb deviceVerb("device", "list | add --class GUID --enumerator E --instance ID [--absent] | prop DEVINST KEYGUID PID TEXT | del DEVINST",
                      [](const std::vector<std::string>& args) {
                          if (args.empty())
                              return usage();
                          // std::stoul throws on text that is not a number or is too large. The
                          // empty handler below lets control reach the final usage(), so bad
                          // numbers are answered like bad syntax.
                          try {
                              if (args[0] == "list" && args.size() == 1) {
                                  for (const auto& device : DeviceTree::devices("", "", false))
                                      std::cout << device.devInst << "\t" << device.classGuid << "\t" << device.enumerator
                                                << "\t" << device.instanceId << "\t" << (device.present ? "present" : "absent")
                                                << "\n";
                                  return 0;
                              }
                              if (args[0] == "add")
                                  return add(args);
                              // The five words are "prop", DEVINST, KEYGUID, PID and TEXT, so a
                              // TEXT with spaces must arrive as one argument.
                              if (args[0] == "prop" && args.size() == 5) {
                                  auto devInst = static_cast<uint32_t>(std::stoul(args[1]));
                                  auto pid = static_cast<uint32_t>(std::stoul(args[3]));
                                  if (!DeviceTree::setProperty(devInst, args[2], pid, DeviceTree::stringProperty(args[4]))) {
                                      std::cerr << "kyvsim device: no device " << args[1] << "\n";
                                      return 1;
                                  }
                                  return 0;
                              }
                              if (args[0] == "del" && args.size() == 2) {
                                  if (!DeviceTree::remove(static_cast<uint32_t>(std::stoul(args[1])))) {
                                      std::cerr << "kyvsim device: no device " << args[1] << "\n";
                                      return 1;
                                  }
                                  return 0;
                              }
                          } catch (const std::exception&) {
                          }
                          return usage();
                      });

} // namespace
