// ConfigContext: the base of every configuration object, the stanzas and the process's KzConfig.
//
// It holds the object's name and the configuration count it was built for, guarded by its
// "config_count_lock": isCurrent() tells whether the object belongs to the configuration now in force
// (its count equals KzConfig::global_config_count). An object that the latest loading replaced keeps its
// old count, so a holder of a stale stanza can tell.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/thread/Semaphore.h"

class ConfigContext : public Context {
public:
    ConfigContext();
    explicit ConfigContext(const string& name);
    ~ConfigContext() override;

    const char* type_name() const override { return "ConfigContext"; }

    // Stores the stanza's name.
    virtual void init(const string& name) { name_ = name; }
    const string& name() const { return name_; }
    // A copy of the name.
    string getMyName() const { return name_; }

    // A configuration object reads nothing by default: do_insert answers 1, insert deallocates the value
    // and answers 0; encode writes nothing and fails; fetch has nothing.
    int do_insert(KZ_Specification specification, Element* value) override;
    int insert(KZ_Specification specification, Element* value) override;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    void do_init() override {}
    virtual int verify() { return 0; }
    virtual int default_is_initialized() { return 0; }

    // List hooks: the key is the name.
    Element* key() const { return Element::allocate_string(name_); }
    int matches(Element* key) const { return Element::is_string_with(key, name_.data()); }
    static bool indexText(const Element* key, string& text) { return Element::string_key_text(key, text); }
    int enableRoute() const { return 1; }

    // 1 when the object was built for the configuration in force (read under "config_count_lock").
    int isCurrent();
    // Sets the object's configuration count (under "config_count_lock", exclusive).
    void set_config_count(int count);
    int config_count();

private:
    string name_;
    Semaphore config_count_lock_;
    int config_count_ = 0;
};
