// The streamed pretty-printer against libxml2's own, which prints the tree it
// parses: byte for byte the same on every kind of node, however the bytes
// arrive.
#include "xml/Xml.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// out of data handed over in pieces of size step.
std::string streamed(const std::string& data, std::size_t step) {
    std::string out;
    opcdir::prettyXml(
        [&](const opcdir::ByteSink& sink) {
            for (std::size_t at = 0; at < data.size(); at += step) sink(data.data() + at, std::min(step, data.size() - at));
        },
        [&](const char* piece, std::size_t size) { out.append(piece, size); });
    return out;
}

const char* const kDocuments[] = {
    "<a/>",
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<a><b/><c>text</c></a>",
    "<?xml version=\"1.0\" standalone=\"no\"?><a>\n  <b>\n    <c/>\n  </b>\n</a>",
    // Namespaces, prefixes, quoting of values.
    "<w:document xmlns:w=\"urn:w\" xmlns=\"urn:d\" xmlns:r='urn:r'><w:body w:a=\"1\" b='x\"y' c=\"&lt;&amp;&gt;\">"
    "<w:p/></w:body></w:document>",
    // Attribute values with characters written as references.
    "<a v=\"line&#10;break&#9;tab&#13;cr\" w=\"caf\xc3\xa9\"/>",
    // Mixed content: the element holding text is written on one line.
    "<a><p>Hello <b>bold</b> and <i>it</i>.</p><q><r/></q></a>",
    "<a><p><b/> x<c/>  <d/></p><p><b/>\n<c/></p></a>",
    "<a>  </a>",
    "<a><b>  </b><c> <d/> </c></a>",
    // Whitespace kept where xml:space asks for it.
    "<a><t xml:space=\"preserve\"> </t><u xml:space=\"preserve\"> <v/> </u><w xml:space=\"default\"> <x/> </w></a>",
    // Escaping of text.
    "<a>1 &lt; 2 &amp;&amp; 3 &gt; 2 \"quoted\" 'apos' &#13;</a>",
    // Comments, processing instructions, CDATA, in and outside the root.
    "<!-- before --><?pi data?><a><!-- in --><?target?><b><![CDATA[x < y]]></b>"
    "<c><![CDATA[]]></c><d><![CDATA[a]]><![CDATA[b]]]]><![CDATA[>c]]></d></a><!-- after -->",
    "<a>\n  <!-- c -->\n  <b/>\n  <?p q?>\n</a>",
    // A declaration and an entity left as a reference.
    "<!DOCTYPE a [<!ENTITY e \"value\"><!-- in the subset -->]><a><b>&e;</b><c x=\"&e;\"/></a>",
    "<!DOCTYPE a SYSTEM \"a.dtd\"><a/>",
    // Non-ASCII text, and a document in another encoding.
    "<a>caf\xc3\xa9 \xe2\x82\xac</a>",
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a b=\"\xe9\">\xe9t\xe9</a>",
};

TEST(StreamedPrettyXml, IsByteForByteTheTreesPrettyPrint) {
    for (const char* document : kDocuments) {
        const std::string data = document;
        const std::string expected = opcdir::XmlDocument(data).pretty();
        for (const std::size_t step : {data.size(), std::size_t{1}, std::size_t{7}})
            EXPECT_EQ(streamed(data, step), expected) << "document: " << data << "\npieces of " << step;
    }
}

TEST(StreamedPrettyXml, IsTheTreesPrettyPrintOnDeepWideAndMixedDocuments) {
    // Deeper than the indentation goes (30 levels), wide, and of random mixed
    // content whose blanks the parser keeps or drops by what comes before.
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "<e" + std::to_string(i) + " n=\"" + std::to_string(i) + "\">";
    deep += "<leaf/>";
    for (int i = 39; i >= 0; --i) deep += "</e" + std::to_string(i) + ">";
    std::string wide = "<sheetData>";
    for (int r = 0; r < 3000; ++r)
        wide += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r) +
                "</v></c></row>";
    wide += "</sheetData>";
    std::vector<std::string> documents = {deep, wide};
    std::mt19937 random(20);
    const char* const pieces[] = {"<b/>", " ", "\n  ", "text", " x ", "<!--c-->", "<c>t</c>", "<d> </d>", "&amp;", "<e><f/> </e>"};
    for (int n = 0; n < 300; ++n) {
        std::string doc = "<a>";
        const int count = static_cast<int>(random() % 8);
        for (int i = 0; i < count; ++i) {
            doc += "<p>";
            const int inner = static_cast<int>(random() % 6);
            for (int j = 0; j < inner; ++j) doc += pieces[random() % (sizeof pieces / sizeof pieces[0])];
            doc += "</p>";
            doc += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        }
        documents.push_back(doc + "</a>");
    }
    for (const std::string& data : documents) {
        const std::string expected = opcdir::XmlDocument(data).pretty();
        for (const std::size_t step : {data.size(), std::size_t{3}, std::size_t{4096}})
            ASSERT_EQ(streamed(data, step), expected) << "document: " << data.substr(0, 500) << "\npieces of " << step;
    }
}

TEST(StreamedPrettyXml, RefusesWhatIsNotWellFormedBeforeWritingAnything) {
    const char* const broken[] = {"", "<a>", "<a></b>", "<a><b></a>", "<p:a/>", "<a/><b/>", "text", "<a>&undeclared;</a>",
                                  "<a x=\"1\" x=\"2\"/>"};
    for (const char* document : broken) {
        const std::string data = document;
        std::string out;
        EXPECT_THROW(opcdir::XmlDocument tree(data), opcdir::XmlError) << data;
        try {
            opcdir::prettyXml([&](const opcdir::ByteSink& sink) { sink(data.data(), data.size()); },
                              [&](const char* piece, std::size_t size) { out.append(piece, size); });
            ADD_FAILURE() << "accepted: " << data;
        } catch (const opcdir::XmlError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("line ", 0), 0u) << e.what();
            EXPECT_EQ(out, "") << data;
        }
    }
}

}  // namespace
