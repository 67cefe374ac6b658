#include "validate/Reports.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace vorlanix::validate {

namespace {

bool failing(Outcome outcome, bool werror)
{
    return outcome == Outcome::Fail || outcome == Outcome::Crash || outcome == Outcome::Timeout ||
           (werror && outcome == Outcome::Warn);
}

std::string jsonText(const std::string& text)
{
    std::ostringstream out;
    out << '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out << "\\\""; break;
        case '\\': out << "\\\\"; break;
        case '\n': out << "\\n"; break;
        case '\t': out << "\\t"; break;
        default:
            if (byte < 0x20) {
                out << "\\u" << std::hex << std::setw(4) << std::setfill('0') << int{byte} << std::dec;
            } else {
                out << c;
            }
        }
    }
    out << '"';
    return out.str();
}

std::string xmlText(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') out += c;
        }
    }
    return out;
}

std::string seconds(std::chrono::milliseconds elapsed)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(3) << elapsed.count() / 1000.0;
    return out.str();
}

}  // namespace

Summary summarize(const ValidationResult& result, bool werror)
{
    Summary summary;
    for (const CheckResult& check : result.results) {
        if (check.outcome == Outcome::Warn) ++summary.warnings;
        if (check.outcome == Outcome::Skip) {
            ++summary.skipped;
        } else if (failing(check.outcome, werror)) {
            ++summary.failed;
        } else {
            ++summary.passed;
        }
    }
    return summary;
}

void writeHuman(std::ostream& out, const ValidationRequest& request, const ValidationResult& result, bool werror)
{
    out << "validating " << request.module << " (" << result.moduleDescription << ") at level " << request.level
        << (request.profile.empty() ? "" : ", profile " + request.profile) << ", seed " << request.seed << ", " << result.results.size() << " checks\n";
    for (const std::string& text : result.inferred) out << "inferred: " << text << '\n';
    // By area, each area's checks in level order.
    std::vector<const CheckResult*> ordered;
    for (const CheckResult& check : result.results) ordered.push_back(&check);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const CheckResult* a, const CheckResult* b) { return a->check->area < b->check->area; });
    std::string area;
    for (const CheckResult* entry : ordered) {
        const CheckResult& check = *entry;
        if (check.check->area != area) {
            area = check.check->area;
            out << '\n' << area << '\n';
        }
        out << "  " << std::left << std::setw(8) << outcomeName(check.outcome) << check.check->id;
        if (!check.reason.empty()) out << ": " << check.reason;
        out << '\n';
        if (check.outcome != Outcome::Pass && check.outcome != Outcome::Skip) {
            for (std::size_t i = 1; i < check.findings.size() && i < 6; ++i) {
                const Finding& finding = check.findings[i];
                if (finding.kind == "fail" || finding.kind == "warn") out << "          also: " << finding.text << '\n';
            }
            out << "          reproduce: " << reproduceLine(request, check) << '\n';
        }
    }
    const Summary summary = summarize(result, werror);
    out << '\n';
    if (summary.warnings > 0) {
        out << summary.warnings << (summary.warnings == 1 ? " warning" : " warnings")
            << (werror ? " (failures under --werror)" : "") << '\n';
    }
    out << "validate: " << summary.passed << " passed, " << summary.failed << " failed, " << summary.skipped
        << " skipped\n";
}

void writeJson(std::ostream& out, const ValidationRequest& request, const ValidationResult& result, bool werror)
{
    const Summary summary = summarize(result, werror);
    out << "{\n  \"schemaVersion\": " << kJsonSchemaVersion << ",\n  \"module\": " << jsonText(request.module)
        << ",\n  \"moduleFormat\": " << jsonText(result.moduleDescription) << ",\n  \"level\": " << request.level
        << ",\n  \"profile\": " << (request.profile.empty() ? "null" : jsonText(request.profile))
        << ",\n  \"seed\": " << request.seed << ",\n  \"werror\": " << (werror ? "true" : "false")
        << ",\n  \"usable\": " << (result.usable ? "true" : "false");
    if (!result.usable) out << ",\n  \"unusableReason\": " << jsonText(result.unusableReason);
    out << ",\n  \"inferred\": [";
    for (std::size_t i = 0; i < result.inferred.size(); ++i) out << (i ? ", " : "") << jsonText(result.inferred[i]);
    out << "],\n  \"checks\": [";
    for (std::size_t i = 0; i < result.results.size(); ++i) {
        const CheckResult& check = result.results[i];
        out << (i ? "," : "") << "\n    {\"id\": " << jsonText(check.check->id) << ", \"area\": "
            << jsonText(check.check->area) << ", \"level\": " << check.check->level
            << ", \"severity\": " << jsonText(severityName(check.check->severity))
            << ", \"title\": " << jsonText(check.check->title) << ", \"outcome\": " << jsonText(outcomeName(check.outcome))
            << ", \"reason\": " << jsonText(check.reason) << ", \"lastOperation\": " << jsonText(check.lastOperation)
            << ", \"seconds\": " << seconds(check.elapsed) << ", \"reproduce\": " << jsonText(reproduceLine(request, check))
            << ", \"findings\": [";
        for (std::size_t f = 0; f < check.findings.size(); ++f) {
            out << (f ? ", " : "") << "{\"kind\": " << jsonText(check.findings[f].kind)
                << ", \"text\": " << jsonText(check.findings[f].text) << '}';
        }
        out << "]}";
    }
    out << "\n  ],\n  \"summary\": {\"passed\": " << summary.passed << ", \"failed\": " << summary.failed
        << ", \"skipped\": " << summary.skipped << ", \"warnings\": " << summary.warnings << "}\n}\n";
}

void writeJUnit(std::ostream& out, const ValidationRequest& request, const ValidationResult& result, bool werror)
{
    const Summary summary = summarize(result, werror);
    int errors = 0;
    for (const CheckResult& check : result.results) {
        if (check.outcome == Outcome::Crash || check.outcome == Outcome::Timeout) ++errors;
    }
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite name=\"vorlanix-validate\" tests=\""
        << result.results.size() << "\" failures=\"" << summary.failed - errors << "\" errors=\"" << errors
        << "\" skipped=\"" << summary.skipped << "\" time=\"" << seconds(result.elapsed) << "\">\n"
        << "    <properties><property name=\"module\" value=\"" << xmlText(request.module)
        << "\"/><property name=\"level\" value=\"" << request.level << "\"/><property name=\"seed\" value=\""
        << request.seed << "\"/></properties>\n";
    for (const CheckResult& check : result.results) {
        out << "    <testcase classname=\"" << xmlText(check.check->area) << "\" name=\"" << xmlText(check.check->id)
            << "\" time=\"" << seconds(check.elapsed) << "\"";
        const std::string detail = check.reason + "\nreproduce: " + reproduceLine(request, check);
        switch (check.outcome) {
        case Outcome::Pass: out << "/>\n"; continue;
        case Outcome::Skip: out << ">\n      <skipped message=\"" << xmlText(check.reason) << "\"/>\n"; break;
        case Outcome::Warn:
            if (werror) {
                out << ">\n      <failure type=\"WARN\" message=\"" << xmlText(check.reason) << "\">" << xmlText(detail)
                    << "</failure>\n";
            } else {
                out << ">\n      <system-out>WARN: " << xmlText(detail) << "</system-out>\n";
            }
            break;
        case Outcome::Fail:
            out << ">\n      <failure type=\"FAIL\" message=\"" << xmlText(check.reason) << "\">" << xmlText(detail)
                << "</failure>\n";
            break;
        case Outcome::Crash:
        case Outcome::Timeout:
            out << ">\n      <error type=\"" << outcomeName(check.outcome) << "\" message=\"" << xmlText(check.reason)
                << "\">" << xmlText(detail) << "</error>\n";
            break;
        }
        out << "    </testcase>\n";
    }
    out << "  </testsuite>\n</testsuites>\n";
}

void writeCheckList(std::ostream& out)
{
    for (const Check& check : allChecks()) {
        out << std::left << std::setw(34) << check.id << " level " << std::setw(3) << check.level << std::setw(8)
            << severityName(check.severity)
            << (check.profile.empty() ? "" : "(profile " + check.profile + ", only with --profile " + check.profile + ") ")
            << check.title << '\n';
    }
}

}  // namespace vorlanix::validate
