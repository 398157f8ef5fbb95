// SPDX-License-Identifier: MIT
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <map>
#include <vector>

namespace zivu::cli {

// A command's options, parsed by getopt_long, so that they read as every GNU tool's do:
// -C DIR and -CDIR, --output DIR and --output=DIR, a unique prefix of a long name,
// clustered short flags (-lq), options before and after the operands, "--" ending the
// options. Options are declared as QCommandLineOptions (a one-letter name is the short
// option) and --help is drawn from them as Qt draws it. Any fault is a UsageError with
// getopt's own wording.
class OptionParser {
public:
    void addOption(const QCommandLineOption& option);
    void addOptions(const QList<QCommandLineOption>& options);
    void addPositionalArgument(const QString& name, const QString& description, const QString& syntax = {});
    void setApplicationDescription(const QString& text);
    // Operands after the first are not read as options (a command, then its own arguments).
    void setStopAtFirstOperand(bool stop) { stopAtOperand_ = stop; }

    // args[0] is the command's name.
    void parse(const QStringList& args);

    bool isSet(const QCommandLineOption& option) const;
    QString value(const QCommandLineOption& option) const; // the last one given
    QStringList values(const QCommandLineOption& option) const;
    QStringList positionalArguments() const { return operands_; }
    QString helpText() const { return help_.helpText(); }

private:
    std::vector<QCommandLineOption> options_;
    std::map<QString, QStringList> values_; // by the option's first name, in the order given
    QStringList operands_;
    QCommandLineParser help_;
    bool stopAtOperand_ = false;
};

} // namespace zivu::cli
