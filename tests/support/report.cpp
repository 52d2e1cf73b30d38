/*
 * Turns a helper role's printed text into key=value pairs and checks that a role run ended well.
 * parseReport cuts the text into lines, then takes each whole line as one pair or splits it at
 * spaces. runReport runs the role through runRoleToEnd, hands back its standard output, and gives
 * an assertion whose failure message names one cause.
 */
#include "report.h"

namespace kt {

namespace {

// The key is what comes before the first '=' and the value is the rest, so "a=b=c" gives "a" ->
// "b=c"; text with no '=' adds nothing, and a repeated key takes the later value.
void addPair(Report &report, const std::string &text)
{
    size_t eq = text.find('=');
    if (eq != std::string::npos)
        report[text.substr(0, eq)] = text.substr(eq + 1);
}

} // namespace

Report parseReport(const std::string &text, Pairs pairs)
{
    Report out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line with no "\n" still runs to the end of the text.
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (pairs == Pairs::PerLine) {
            addPair(out, line);
        } else {
            size_t start = 0;
            while (start < line.size()) {
                size_t space = line.find(' ', start);
                if (space == std::string::npos)
                    space = line.size();
                // Two spaces in a row give an empty piece, which addPair drops for having no '='.
                addPair(out, line.substr(start, space - start));
                start = space + 1;
            }
        }
        pos = nl + 1;
    }
    return out;
}

testing::AssertionResult runReport(const std::string &role, const std::vector<std::string> &args,
                                   const EnvChanges *env, std::string *out, int timeoutMs)
{
    Finished run = runRoleToEnd(role, args, env, timeoutMs);
    *out = run.out;
    bool reported = run.out.find("end\n") != std::string::npos;
    // Success needs all three: the role ended in time with both streams closed, it printed
    // "end\n", and it exited with 0.
    if (run.ended && reported && run.code == 0)
        return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure() << "role " << role;
    // The causes are tried from earliest to latest (start, time-out, crash, missing "end", exit
    // status), so only the first that applies is named.
    if (run.startError)
        failure << " could not be started (error " << run.startError << ")";
    else if (!run.ended)
        failure << " had not ended " << timeoutMs << " ms after its start"
                << (run.endedAtBound.empty() ? std::string() : "; ended then: " + run.endedAtBound);
    else if (isCrash(run.code))
        failure << " crashed: " << exceptionText(run.code);
    else if (!reported)
        failure << " printed no \"end\"";
    else
        failure << " exited with " << run.code;
    return failure << "; it printed:\n" << run.out << run.err;
}

} // namespace kt
