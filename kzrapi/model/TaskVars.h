// TaskVars: the program a task runs. The executable and the task executable are set through their
// setters, which also derive each one's directory and file name; the arguments of both, the size of the
// executable as it was spooled and its executable number (the index in the spool file names
// "job%06d.ickpt.%d") travel beside them.
#pragma once

#include "kzrapi/model/Context.h"

class TaskVars : public Context {
public:
    TaskVars() = default;
    // The copy keeps the arguments, the size and the executable number, and sets the executable and the
    // task executable again through the setters, so that what they derive is derived afresh.
    TaskVars(TaskVars& other);

    int sub_type() const override { return KZ_TASK_VARS; }
    const char* type_name() const override { return "TaskVars"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    const string& executable() const { return executable_; }
    void executable(const string& path);
    const string& arguments() const { return arguments_; }
    void arguments(const string& v) { arguments_ = v; }
    const string& taskExecutable() const { return task_executable_; }
    void taskExecutable(const string& path);
    const string& taskArguments() const { return task_arguments_; }
    void taskArguments(const string& v) { task_arguments_ = v; }
    // Derived by the setters: the directory part (empty without a '/') and the file name part.
    const string& executableDir() const { return executable_dir_; }
    const string& executableName() const { return executable_name_; }
    const string& taskExecutableDir() const { return task_executable_dir_; }
    const string& taskExecutableName() const { return task_executable_name_; }
    long long executableSize() const { return executable_size_; }
    void executableSize(long long v) { executable_size_ = v; }
    int executableNumber() const { return executable_number_; }
    void executableNumber(int v) { executable_number_ = v; }

private:
    string executable_;
    string arguments_;
    string task_executable_;
    string task_arguments_;
    string executable_dir_;
    string executable_name_;
    string task_executable_dir_;
    string task_executable_name_;
    long long executable_size_ = 0;
    int executable_number_ = 0;
};
