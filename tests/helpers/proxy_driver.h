// The job manager's side of the pipes to kzuserproxy, for the tests and the benchmark: starts the program
// with its standard input and output on two pipes (its standard error into a file), and reads and writes
// the records of its protocol.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/lib/Vector.h"

class Element;
class Job;

namespace proxytest {

class ProxyDriver {
public:
    ProxyDriver() = default;
    ~ProxyDriver();
    ProxyDriver(const ProxyDriver&) = delete;
    ProxyDriver& operator=(const ProxyDriver&) = delete;

    // Starts program with the arguments (argv[1] ...); its standard error goes to errors. False when it
    // could not be started.
    bool start(const std::string& program, const std::vector<std::string>& args, const std::string& errors);
    pid_t pid() const { return pid_; }

    // Records to the proxy: one element (the credential), one int, one or more lists in one record, one file.
    bool sendElement(Element* e);
    bool sendInt(int value);
    bool sendLists(const std::vector<std::vector<std::string>>& lists);
    // NetFile's form of the file at path; false when it could not be sent.
    bool sendFile(const std::string& path);

    // Records from the proxy. readInt starts the next record; readText reads on in the same record.
    bool readInt(int& value);
    bool readText(std::string& text);
    // Receives a file body (the next record on) into path; false when the transfer failed.
    bool receiveFile(const std::string& path);
    // Starts the next record and decodes a job from it with the stream's command word set to word.
    bool readJob(unsigned int word, Job*& job);
    // Whether the proxy wrote nothing more (its output ended).
    bool atEnd();

    // Closes the pipes to the proxy and waits for it: its exit code, or 128 + signal. With close_pipes false
    // the pipes stay open until the proxy has ended (so that it does not see them close first).
    int wait(bool close_pipes = true);
    std::string errors() const;

    NetRecordStream& to() { return *to_; }
    NetRecordStream& from() { return *from_; }

private:
    void next();

    pid_t pid_ = -1;
    std::unique_ptr<NetRecordStream> to_;
    std::unique_ptr<NetRecordStream> from_;
    std::string errors_;
    bool fresh_ = true;
};

}  // namespace proxytest
