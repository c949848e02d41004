/*
 * Changes file permissions and network profiles by building PowerShell scripts as text and running
 * them in a separate process. Each script builder inserts its values through quote(), and
 * runScript runs the result under a time limit and turns the outcome into an Error. Text on the
 * error output counts as failure, so a new script must keep that stream empty when it succeeds.
 * SetNetConnectionProfile sits on top and picks the network category.
 */
#include "agent/sys/PowerShell.h"

#include <chrono>

#include "agent/file/Files.h"
#include "agent/logger/Logger.h"
#include "agent/sys/Commands.h"
#include "agent/sys/SystemInformation.h"

namespace kyv::agent::sys {

using namespace std::chrono_literals;

namespace {
// Runs a script; a failed run or any error output is a failure.
Error runScript(const ContextPtr& ctx, const std::string& op, const std::string& script, std::chrono::milliseconds limit,
                const char* errorOutputText)
{
    auto out = Commands::RunCommandContextTimeout(ctx, PowerShell::commandLine(script), limit);
    // Tested first, so that a failed or timed-out run is reported with its own reason even when it
    // also wrote error output.
    if (out.err) {
        return Error::make(op + ": Failed to run command: " + out.err.text() + ", stdout: " + out.stdOut + ", stderr: " + out.stdErr,
                           out.err);
    }
    // PowerShell can carry on after a failing statement and still exit with 0; the error output is
    // then the sign of the failure.
    if (!out.stdErr.empty()) return Error::make(op + errorOutputText + "stdout: " + out.stdOut + ", stderr: " + out.stdErr);
    return {};
}
} // namespace

std::string NetworkCategoryToStr(NetworkCategory category)
{
    switch (category) {
    case NetworkCategory::NETWORK_CATEGORY_PUBLIC: return "Public";
    case NetworkCategory::NETWORK_CATEGORY_PRIVATE: return "Private";
    case NetworkCategory::NETWORK_CATEGORY_DOMAIN_JOINED: return "Domain";
    }
    // Reached by a value that matches none of the cases above.
    return "";
}

// Makes a PowerShell literal: within single quotes $ and backticks are plain characters, and a
// quote is written twice, so O'Brien becomes 'O''Brien'. A value inserted without this could end
// its string early and change the script.
std::string PowerShell::quote(std::string_view value)
{
    // PowerShell also ends a single-quoted string at the typographic quotes.
    static const std::string_view quotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
    std::string out = "'";
    for (std::size_t i = 0; i < value.size();) {
        bool matched = false;
        for (auto q : quotes) {
            // substr shortens itself near the end, so a cut-off multi-byte quote does not match
            // and is copied byte by byte. A whole typographic quote moves i on by 3.
            if (value.substr(i, q.size()) == q) {
                out += q;
                out += q;
                i += q.size();
                matched = true;
                break;
            }
        }
        if (!matched) out += value[i++];
    }
    return out + "'";
}

// The script is a single list element, so its line breaks and double quotes depend on the quoting
// in runCommand. -NoProfile keeps startup scripts from adding output, and -NonInteractive makes a
// prompt fail where it would otherwise wait for an answer.
std::vector<std::string> PowerShell::commandLine(const std::string& script)
{
    return {"powershell.exe", "-ExecutionPolicy", "Unrestricted", "-NoProfile", "-NonInteractive", "-Command", script};
}

// Leaves SYSTEM as the file's owner and the one account with access.
// SetAccessRuleProtection($True, $False) cuts inheritance and drops inherited rules, and the loop
// removes the explicit ones. These edits are made on an object in memory and reach the file's
// access list only on the last line; icacls changes the owner directly before that.
std::string PowerShell::secureFileScript(const std::string& path)
{
    return "$OrigFilePath = " + quote(path) + "\n"
           "$origacl = Get-Acl -Path $OrigFilePath\n"
           "$origacl.SetAccessRuleProtection($True, $False)\n"
           "foreach ($rule in $origacl.Access) { $origacl.RemoveAccessRule($rule) | Out-Null }\n"
           "$systemRule = New-Object System.Security.AccessControl.FileSystemAccessRule('SYSTEM', 'FullControl', 'Allow')\n"
           "$origacl.AddAccessRule($systemRule)\n"
           "icacls $OrigFilePath /setowner \"NT AUTHORITY\\SYSTEM\"\n"
           "(Get-Item $OrigFilePath).SetAccessControl($origacl)\n";
}

// Turns inheritance back on, so the parent folder's rules apply again. Explicit rules are not
// removed: the SYSTEM rule from secureFileScript stays beside the inherited ones. The bare throw
// passes a failure on; if it were swallowed, the script would end as a success.
std::string PowerShell::restoreFilePermissionsScript(const std::string& path)
{
    return "$FilePath = " + quote(path) + "\n"
           "try {\n"
           "    if (-not (Test-Path -LiteralPath $FilePath)) { throw \"File does not exist: $FilePath\" }\n"
           "    $FileAcl = Get-Acl -Path $FilePath\n"
           "    $FileAcl.SetAccessRuleProtection($False, $True)\n"
           "    $FileAcl.SetOwner((New-Object System.Security.Principal.NTAccount('Administrators')))\n"
           "    Set-Acl -Path $FilePath -AclObject $FileAcl\n"
           "    Write-Output \"Successfully restored default permissions for $FilePath\"\n"
           "} catch {\n"
           "    throw\n"
           "}\n";
}

// Polls every 2 seconds until Windows has identified the network, because an interface may at
// first have no profile or one named 'Identifying...'. A category that already matches is left
// alone, so a repeated run changes nothing. A refused change writes to the error output and exits
// with 1, and runScript takes either as failure.
std::string PowerShell::setNetworkProfileScript(const std::string& interfaceAlias, NetworkCategory category)
{
    return "$interfaceAlias = " + quote(interfaceAlias) + "\n"
           "$netcategory = " + quote(NetworkCategoryToStr(category)) + "\n"
           "$timeoutSeconds = 128\n"
           "$start = Get-Date\n"
           "while (((Get-Date) - $start).TotalSeconds -lt $timeoutSeconds) {\n"
           "    $profile = Get-NetConnectionProfile | Where-Object { $_.InterfaceAlias -eq $interfaceAlias }\n"
           "    if ($profile -and $profile.NetworkCategory -and -not ($profile.Name -like 'Identifying*')) {\n"
           "        if ($profile.NetworkCategory -ne $netcategory) {\n"
           "            try {\n"
           "                Set-NetConnectionProfile -InterfaceAlias $interfaceAlias -NetworkCategory $netcategory -ErrorAction Stop\n"
           "                Write-Output \"Successfully set network category to $netcategory for interface $interfaceAlias\"\n"
           "            } catch {\n"
           "                Write-Error \"Failed to set network category: $_\"\n"
           "                exit 1\n"
           "            }\n"
           "        }\n"
           "        break\n"
           "    }\n"
           "    Start-Sleep -Seconds 2\n"
           "}\n"
           "if (((Get-Date) - $start).TotalSeconds -ge $timeoutSeconds) {\n"
           "    Write-Error \"Timed out waiting for network identification on interface '$interfaceAlias'\"\n"
           "    exit 1\n"
           "}\n";
}

Error PowerShell::SecureFile(const ContextPtr& ctx, const std::string& path)
{
    return runScript(ctx, "secureFile", secureFileScript(path), 60s, ": Command produced error output: ");
}

Error PowerShell::RestoreFilePermissions(const ContextPtr& ctx, const std::string& path)
{
    // Tested before the script so that a missing file costs no PowerShell start. The script tests
    // again, as the file can disappear in between.
    auto exists = file::Files::Exists(path);
    if (exists.err) return Error::wrap("restoreFilePermissions: Failed to check if file exists", exists.err);
    if (!exists.value) return Error::make("restoreFilePermissions: File does not exist: " + path);
    return runScript(ctx, "restoreFilePermissions", restoreFilePermissionsScript(path), 120s, ": Command reported error: ");
}

Error PowerShell::SetNetworkProfile(const ContextPtr& ctx, const std::string& interfaceAlias, NetworkCategory category)
{
    std::string script = setNetworkProfileScript(interfaceAlias, category);
    logger::info("Starting Set-NetConnectionProfile cmdlet");
    // 136 s is 8 s more than the script's own 128 s limit. That leaves room for PowerShell's start
    // and a last 2-second sleep, so the script can normally report its own time-out before it is
    // terminated.
    Error err = runScript(ctx, "SetNetworkProfile", script, 136s, ": Command produced error output: ");
    logger::info("Finished Set-NetConnectionProfile cmdlet");
    return err;
}

Error PowerShell::SetNetConnectionProfile(const std::string& interfaceName)
{
    // No caller's context comes in, so the 136 s limit of each run is what bounds the scripts: up
    // to 272 s when both attempts run out.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto inDomain = SystemInformation::DeviceInDomain();
    if (inDomain.err) {
        logger::warn("setNetConnectionProfile: failed to determine if device is in domain, defaulting to private",
                     {logger::Attr("error", inDomain.err)});
    }
    Error err;
    if (inDomain.value) {
        err = SetNetworkProfile(ctx, interfaceName, NetworkCategory::NETWORK_CATEGORY_DOMAIN_JOINED);
        if (err) {
            logger::warn("setNetConnectionProfile: failed to set profile to domain, trying private instead", {logger::Attr("error", err)});
            // Overwrites err, so when the private profile succeeds the caller sees no error and
            // the domain failure is only in the log.
            err = SetNetworkProfile(ctx, interfaceName, NetworkCategory::NETWORK_CATEGORY_PRIVATE);
            if (err) err = Error::wrapText("setNetConnectionProfile: tried SetNetworkProfile twice; both times failed", err);
        }
    } else {
        err = SetNetworkProfile(ctx, interfaceName, NetworkCategory::NETWORK_CATEGORY_PRIVATE);
        if (err) err = Error::wrapText("setNetConnectionProfile: failed to SetNetworkProfile", err);
    }
    cancel();
    return err;
}

} // namespace kyv::agent::sys
