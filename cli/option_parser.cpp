// SPDX-License-Identifier: MIT
#include "cli/option_parser.h"

#include "cli/cli_common.h"
#include "text/message_table.h"

#include <getopt.h>
#include <mutex>

namespace zivu::cli {

namespace {

constexpr int kLongOnly = 0x100; // getopt's value of option i without a short name: kLongOnly + i

// getopt keeps its state in globals; one parse at a time.
std::mutex gGetoptMutex;

[[noreturn]] void refuse(const QString& key, const QStringList& args)
{
    throw UsageError{MessageTable::builtIn().format(key, args), key};
}

QString shortName(const QCommandLineOption& option)
{
    for (const QString& name : option.names()) {
        if (name.size() == 1)
            return name;
    }
    return {};
}

} // namespace

void OptionParser::addOption(const QCommandLineOption& option)
{
    options_.push_back(option);
    help_.addOption(option);
}

void OptionParser::addOptions(const QList<QCommandLineOption>& options)
{
    for (const QCommandLineOption& o : options)
        addOption(o);
}

void OptionParser::addPositionalArgument(const QString& name, const QString& description, const QString& syntax)
{
    help_.addPositionalArgument(name, description, syntax);
}

void OptionParser::setApplicationDescription(const QString& text)
{
    help_.setApplicationDescription(text);
}

namespace {

// The options as getopt_long takes them. longs points into longNames.
struct GetoptTable {
    QByteArray shorts;
    std::vector<QByteArray> longNames;
    std::vector<option> longs;
    std::map<int, std::size_t> indexOf; // getopt's value -> option
};

GetoptTable getoptTable(const std::vector<QCommandLineOption>& options, bool stopAtOperand)
{
    GetoptTable t;
    // ':' first: a missing value is told apart from an unknown option.
    t.shorts = stopAtOperand ? "+:" : ":";
    for (std::size_t i = 0; i < options.size(); ++i) {
        const QCommandLineOption& o = options[i];
        const int arg = o.valueName().isEmpty() ? no_argument : required_argument;
        const QString letter = shortName(o);
        const int val = letter.isEmpty() ? kLongOnly + static_cast<int>(i) : letter[0].toLatin1();
        t.indexOf[val] = i;
        if (!letter.isEmpty())
            t.shorts += letter.toLatin1() + QByteArray(arg == required_argument ? ":" : "");
        for (const QString& name : o.names()) {
            if (name.size() > 1)
                t.longNames.push_back(name.toLatin1());
        }
    }
    // A second pass: longNames no longer moves, so its data pointers hold.
    std::size_t n = 0;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const QCommandLineOption& o = options[i];
        const QString letter = shortName(o);
        const int val = letter.isEmpty() ? kLongOnly + static_cast<int>(i) : letter[0].toLatin1();
        for (const QString& name : o.names()) {
            if (name.size() > 1)
                t.longs.push_back({t.longNames[n++].constData(),
                                   o.valueName().isEmpty() ? no_argument : required_argument, nullptr, val});
        }
    }
    t.longs.push_back({nullptr, 0, nullptr, 0});
    return t;
}

// What getopt refused (c is ':' or '?'), in its own words. Called under the getopt lock.
[[noreturn]] void refuseOption(int c, const std::vector<char*>& argv, int argc, const GetoptTable& t)
{
    if (c == ':') {
        // A value can only be missing at the end of the line.
        const QString last = argumentFromBytes(argv[static_cast<std::size_t>(argc - 1)]);
        if (last.startsWith(QStringLiteral("--")))
            refuse(QStringLiteral("Str302"), {last});
        refuse(QStringLiteral("Str303"), {QString(QChar(optopt))});
    }
    // getopt has stepped past a long option it refused; a short one is optopt.
    const QString current = argumentFromBytes(argv[static_cast<std::size_t>(optind - 1)]);
    if (optopt != 0 && t.indexOf.count(optopt) > 0)
        refuse(QStringLiteral("Str304"), {current.section(u'=', 0, 0)});
    if (optopt == 0) {
        const QString name = current.mid(2).section(u'=', 0, 0);
        QStringList matches;
        for (const option& o : t.longs) {
            if (o.name && QString::fromLatin1(o.name).startsWith(name))
                matches << QStringLiteral("'--%1'").arg(QString::fromLatin1(o.name));
        }
        if (matches.size() > 1)
            refuse(QStringLiteral("Str305"), {QStringLiteral("--") + name, matches.join(u' ')});
        refuse(QStringLiteral("Str300"), {current});
    }
    refuse(QStringLiteral("Str301"), {QString(QChar(optopt))});
}

} // namespace

void OptionParser::parse(const QStringList& args)
{
    // The bytes as they came: getopt reads them, a value goes back through the same decode.
    std::vector<QByteArray> storage;
    for (const QString& a : args)
        storage.push_back(nativeArgument(a));
    std::vector<char*> argv;
    for (QByteArray& b : storage)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    const GetoptTable table = getoptTable(options_, stopAtOperand_);

    const std::lock_guard lock(gGetoptMutex);
    opterr = 0;
    optind = 0; // glibc: start afresh, permutation state too
    const int argc = static_cast<int>(argv.size()) - 1;
    for (;;) {
        const int c = getopt_long(argc, argv.data(), table.shorts.constData(), table.longs.data(), nullptr);
        if (c == -1)
            break;
        if (c == ':' || c == '?')
            refuseOption(c, argv, argc, table);
        const QCommandLineOption& o = options_[table.indexOf.at(c)];
        QStringList& given = values_[o.names().constFirst()];
        given << (optarg ? argumentFromBytes(optarg) : QString());
    }
    for (int i = optind; i < argc; ++i)
        operands_ << argumentFromBytes(argv[static_cast<std::size_t>(i)]);
}

bool OptionParser::isSet(const QCommandLineOption& option) const
{
    return values_.count(option.names().constFirst()) > 0;
}

QString OptionParser::value(const QCommandLineOption& option) const
{
    const auto it = values_.find(option.names().constFirst());
    return it == values_.end() ? QString() : it->second.constLast();
}

QStringList OptionParser::values(const QCommandLineOption& option) const
{
    const auto it = values_.find(option.names().constFirst());
    return it == values_.end() ? QStringList() : it->second;
}

} // namespace zivu::cli
