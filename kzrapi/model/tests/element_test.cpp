/*
 * Checks the wire form of single elements, the tagged form of a Context, and the reference counts
 * and named variables a Context keeps. Most tests encode into a MemoryStream through one helper,
 * then either compare the payload or decode it again with Element::route_decode. Decoding an Item
 * needs its maker in the ContextFactory, which is shared by the whole process, so the tests that
 * register it remove it again at the end. The last test reads a header as text to compare its type
 * codes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "kzrapi/model/Context.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/stream/MemoryStream.h"
#include "test_item.h"

namespace {

// Encodes with fn, ends the record and hands back a stream positioned to decode it.
template <class F>
MemoryStream& encoded(MemoryStream& s, F fn) {
    // The stream has to be encoding before fn writes, and the record has to be ended before the
    // rewind, or there would be no complete record to decode.
    s.encode();
    EXPECT_TRUE(fn(s));
    EXPECT_TRUE(s.endofrecord(1));
    s.rewind();
    return s;
}

// Lays out each word with its highest byte first, as on the wire: 9 becomes 00 00 00 09.
std::vector<unsigned char> be32(std::initializer_list<int> words) {
    std::vector<unsigned char> out;
    for (int w : words) {
        // Shifting the unsigned value gives the two's complement bytes of a negative word.
        unsigned u = static_cast<unsigned>(w);
        out.insert(out.end(), {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
                               static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)});
    }
    return out;
}

}  // namespace

TEST(Element, ValuesRoundTripAsTypeThenBody) {
    MemoryStream s;
    // The values are picked to show a loss: a negative number, one that does not fit in 32 bits, a
    // fraction that is exact in binary, and a longer text.
    Element* values[] = {Element::allocate_int(-7), Element::allocate_int64(1LL << 40),
                         Element::allocate_float(2.5),
                         Element::allocate_string("a text longer than 23 chars")};
    encoded(s, [&](KzStream& st) {
        for (Element* e : values) {
            if (!e->route(st)) {
                return false;
            }
        }
        return true;
    });
    // Each value has a 4-byte type. The integer adds 4 bytes, the 64-bit integer and the float 8
    // each, and the string a 4-byte length and its 27 characters rounded up to 28, which makes 68
    // in all.
    EXPECT_EQ(MemoryStream::payload(s.bytes()).size(), 4u + 4 + 4 + 8 + 4 + 8 + 4 + 4 + 28);
    for (Element* want : values) {
        // A null pointer asks route_decode to allocate the element for the type it reads; the
        // caller then has to deallocate it.
        Element* got = nullptr;
        ASSERT_TRUE(Element::route_decode(s, got));
        EXPECT_EQ(got->type(), want->type());
        string a, b;
        EXPECT_STREQ(got->to_string(a).data(), want->to_string(b).data());
        got->deallocate();
        want->deallocate();
    }
}

TEST(Element, IntegerWireFormIsTypeTwentyNineThenValue) {
    MemoryStream s;
    encoded(s, [](KzStream& st) { return IntegerElement(9).route(st); });
    EXPECT_EQ(MemoryStream::payload(s.bytes()), be32({KZ_INTEGER, 9}));
}

TEST(Element, PlainConversionsAnswerZeroAndLeaveTheArgument) {
    Item item;
    int i = 42;
    // The return value 0 means that there is no such conversion, and the caller's variable keeps
    // its 42.
    EXPECT_EQ(item.to_int(i), 0);
    EXPECT_EQ(i, 42);
    string text("kept");
    EXPECT_STREQ(item.to_string(text).data(), "");
    EXPECT_STREQ(item.type_name(), "Item");
    EXPECT_STREQ(type_to_string(KZ_MACHINE), "KzMachine");
    EXPECT_STREQ(type_to_string(999), "UNKNOWN_TYPE(999)");
}

TEST(Element, DecodeIntoTargetChecksTheType) {
    MemoryStream s;
    encoded(s, [](KzStream& st) { return StringElement(string("x")).route(st); });
    IntegerElement target;
    // A pointer that is not null makes route_decode fill that object, so the type on the wire,
    // here a string, must match the target's.
    Element* t = &target;
    EXPECT_EQ(Element::route_decode(s, t), 0);
}

TEST(Element, UnknownTypeAndTruncatedBodyFailWithoutLeaks) {
    {
        MemoryStream s(be32({0, 4, 777, 1}));  // no record mark: decoding a bare buffer fails cleanly
        Element* e = nullptr;
        EXPECT_EQ(Element::route_decode(s, e), 0);
        EXPECT_EQ(e, nullptr);
    }
    ContextFactory::add_context_allocator(Item::kType, make_item);
    Item original("truncated", 5);
    MemoryStream s;
    encoded(s, [&](KzStream& st) { return original.route(st); });
    std::vector<unsigned char> bytes = s.bytes();
    // Taken after original was made, so that object is already part of the count.
    int before = Item::alive;
    // Cut the record at every length: each decode fails, nothing stays alive.
    for (size_t cut = 4; cut + 4 < bytes.size(); cut += 4) {
        std::vector<unsigned char> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        // Rewrites the record mark to fit the shorter body: the top bit flags the last fragment
        // and the rest is the length without the mark. A cut at 12 gives 0x80000008. With the old
        // length the failure would come from the framing and not from the element.
        unsigned len = static_cast<unsigned>(cut - 4) | 0x80000000u;
        part[0] = static_cast<unsigned char>(len >> 24);
        part[1] = static_cast<unsigned char>(len >> 16);
        part[2] = static_cast<unsigned char>(len >> 8);
        part[3] = static_cast<unsigned char>(len);
        MemoryStream in(part);
        Element* e = nullptr;
        EXPECT_EQ(Element::route_decode(in, e), 0) << "cut at " << cut;
        EXPECT_EQ(Item::alive, before);
    }
    ContextFactory::add_context_allocator(Item::kType, nullptr);
}

TEST(Context, TaggedItemsRoundTripThroughTheFactory) {
    ContextFactory::add_context_allocator(Item::kType, make_item);
    Item original("host7", 31);
    MemoryStream s;
    encoded(s, [&](KzStream& st) { return original.route(st); });
    // type, (1, string), (2, integer), end
    EXPECT_EQ(MemoryStream::payload(s.bytes()).size(), 4u + 4 + 4 + 4 + 8 + 4 + 4 + 4 + 4);
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(s, got));
    Item* item = dynamic_cast<Item*>(got);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->name.data(), "host7");
    EXPECT_EQ(item->value, 31);
    delete item;
    ContextFactory::add_context_allocator(Item::kType, nullptr);
}

TEST(Context, ReferenceCountDeletesAtZero) {
    int before = Item::alive;
    Item* item = new Item("r", 1);
    // The count starts at 0, so the creator holds no reference until it asks for one.
    EXPECT_EQ(item->get_ref("test"), 1);
    EXPECT_EQ(item->get_ref("test"), 2);
    EXPECT_EQ(item->display_ref(), 2);
    EXPECT_EQ(item->rel_ref("test"), 1);
    // The release that reaches 0 deletes the item, which must not be used after this.
    EXPECT_EQ(item->rel_ref("test"), 0);
    EXPECT_EQ(Item::alive, before);
}

TEST(ContextDeathTest, ReleaseBelowZeroAbortsNamingObjectAndLabel) {
    EXPECT_DEATH(
        {
            Item item("below", 0);
            item.rel_ref("the releasing caller");
        },
        "Item .* released below zero .*label the releasing caller");
}

TEST(Context, NamedVariables) {
    Item item;
    EXPECT_EQ(item.fetch("load"), nullptr);
    item.set_variable("load", Element::allocate_int(3));
    // Setting a name again replaces its value, so the fetch below yields 4.
    item.set_variable("load", Element::allocate_int(4));
    Element* v = item.fetch("load");
    ASSERT_NE(v, nullptr);
    int n = 0;
    EXPECT_TRUE(v->to_int(n));
    EXPECT_EQ(n, 4);
    // The fetched element belongs to the caller and is separate from the item's lifetime.
    v->deallocate();
}

// A type code names the class a decoder allocates for it: two classes of one code (as two branches adding
// a record each may give) would decode one as the other. Every code of the enumeration is its own.
TEST(Element, EveryTypeCodeNamesOneType) {
    // The macro must give the path of the header, which is opened while the test runs.
    std::ifstream in(KELDA_ELEMENT_HEADER);
    ASSERT_TRUE(in.good()) << KELDA_ELEMENT_HEADER;
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    const size_t begin = source.find("enum KZ_Type");
    ASSERT_NE(begin, std::string::npos);
    // Keeps only the text of the enumeration, up to its closing brace, so constants elsewhere in
    // the header are not matched.
    const std::string body = source.substr(begin, source.find("};", begin) - begin);
    // An entry is seen when it is written as a KZ_ name, an equals sign, a decimal number and a
    // comma. New codes have to keep to that form to be checked.
    const std::regex entry(R"((KZ_[A-Z0-9_]+)\s*=\s*([0-9]+)\s*,)");
    std::map<long, std::string> names;
    int count = 0;
    for (std::sregex_iterator it(body.begin(), body.end(), entry), end; it != end; ++it) {
        ++count;
        const long code = std::stol((*it)[2]);
        const std::string name = (*it)[1];
        // emplace leaves an existing entry alone, so on a clash at still points to the name that
        // had the code first and the message can give both.
        auto [at, fresh] = names.emplace(code, name);
        EXPECT_TRUE(fresh) << name << " and " << at->second << " share the type code " << code;
    }
    // Without this the test would pass even if the pattern matched nothing.
    EXPECT_GT(count, 40);
}
