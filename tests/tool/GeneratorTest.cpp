// The signed-link generators of docs/signed-links.md, run by their own
// interpreters, and `qelmor token`, make every link of the vectors file;
// and the file itself is one the other tests can trust.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/SignedLinkVectors.h"
#include "tests/tool/DocBlocks.h"
#include "tests/tool/ToolHarness.h"

namespace qelmor::tooltest {
namespace {

using testing::LinkVector;
using testing::ReadLinkVectors;

const std::string kPage = std::string(QELMOR_DOCS) + "/signed-links.md";
const std::string kVectors = QELMOR_LINK_VECTORS;

TEST(LinkVectorsFileTest, IsWellFormed) {
    const testing::LinkVectorFile file = ReadLinkVectors(kVectors);
    for (const std::string& fault : file.faults)
        ADD_FAILURE() << kVectors << ": " << fault;
    EXPECT_GE(file.rows.size(), 12u);
}

std::vector<LinkVector> Vectors() {
    const testing::LinkVectorFile file = ReadLinkVectors(kVectors);
    EXPECT_TRUE(file.faults.empty()) << kVectors << " is not well formed";
    return file.rows;
}

// The page's worked example is a row of the file, so that the two cannot
// drift apart.
TEST(LinkVectorsFileTest, ThePagesExampleIsARow) {
    const std::string section = Section(kPage, "## The canonical text");
    ASSERT_FALSE(section.empty()) << kPage;
    bool found = false;
    for (const LinkVector& row : Vectors()) {
        found = found || section.find("\n    " + row.link + "\n") != std::string::npos;
    }
    EXPECT_TRUE(found) << "no value of the section is a link of " << kVectors;
}

// One language's block with a driver that prints the link of every row of
// the vectors file its command line names, in file order.
struct Generator {
    const char* language;     // the fence's
    const char* interpreter;  // as found at configure time
    const char* driver;
};

const Generator kGenerators[] = {
    {"php", QELMOR_PHP, R"(
foreach (array_slice(file($argv[1], FILE_IGNORE_NEW_LINES | FILE_SKIP_EMPTY_LINES), 1) as $row) {
    [, $key, $expires, $scope, $client] = explode("\t", $row);
    echo qelmor_signed_link($key, (int) $expires, $scope, $client), "\n";
}
)"},
    {"python", QELMOR_PYTHON, R"(
import sys

with open(sys.argv[1], encoding="utf-8") as vectors:
    for row in vectors.read().splitlines()[1:]:
        _, key, expires, scope, client, _ = row.split("\t")
        print(signed_link(key, int(expires), scope, client))
)"},
    {"javascript", QELMOR_NODE, R"(
const rows = require('fs').readFileSync(process.argv[2], 'utf8').split('\n').slice(1);
for (const row of rows.filter((line) => line !== '')) {
  const [, key, expires, scope, client] = row.split('\t');
  console.log(signedLink(key, Number(expires), scope, client));
}
)"},
    {"go", QELMOR_GO, R"(package main

import (
	"bufio"
	"fmt"
	"os"
	"strconv"
	"strings"
)

func main() {
	vectors, err := os.Open(os.Args[1])
	if err != nil {
		panic(err)
	}
	rows := bufio.NewScanner(vectors)
	rows.Scan() // the header
	for rows.Scan() {
		if rows.Text() == "" {
			continue
		}
		f := strings.Split(rows.Text(), "\t")
		expires, err := strconv.ParseInt(f[2], 10, 64)
		if err != nil {
			panic(err)
		}
		fmt.Println(SignedLink(f[1], expires, f[3], f[4]))
	}
}
)"},
};

// CTest lists each language by its name rather than its bytes.
void PrintTo(const Generator& generator, std::ostream* out) {
    *out << generator.language;
}

class GeneratorTest : public ::testing::TestWithParam<Generator> {};

TEST_P(GeneratorTest, MakesEveryLinkOfTheVectors) {
    const Generator& generator = GetParam();
    ASSERT_EQ(std::string(generator.interpreter).find("NOTFOUND"), std::string::npos)
        << "no interpreter for " << generator.language
        << " was found when the build was configured; scripts/test installs it "
           "(php-cli, python3, nodejs, golang-go)";
    const std::vector<std::string> blocks = Blocks(kPage, "## Generators", generator.language);
    ASSERT_EQ(blocks.size(), 1u) << "```" << generator.language << " blocks in " << kPage;
    const std::vector<LinkVector> rows = Vectors();
    ASSERT_FALSE(rows.empty());

    Folder folder;
    const RunResult run =
        RunBlock({generator.language, generator.interpreter, {}, blocks[0], generator.driver},
                 folder, {kVectors});
    ASSERT_EQ(run.exitCode, 0) << generator.language << ":\n" << run.err;
    const std::vector<std::string> links = Lines(run.out);
    EXPECT_EQ(links.size(), rows.size()) << generator.language << " printed:\n" << run.out;
    for (size_t i = 0; i < rows.size() && i < links.size(); ++i) {
        EXPECT_EQ(links[i], rows[i].link) << "row " << rows[i].name << ", " << generator.language;
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, GeneratorTest, ::testing::ValuesIn(kGenerators),
                         [](const auto& test) { return std::string(test.param.language); });

// `qelmor token` signs with the filter's own code and the key of KAVRO.ini.
TEST(GeneratorToolTest, TokenCommandMakesEveryLinkOfTheVectors) {
    const std::vector<LinkVector> rows = Vectors();
    ASSERT_FALSE(rows.empty());
    for (const LinkVector& row : rows) {
        Folder folder;
        const std::string ini =
            folder.Write("KAVRO.ini", "[KAVRO]\nPubKey=" + row.key + "\nSignedLinks=1\n");
        // Issued a second before the expiry: the tool refuses to sign a link
        // that is dead on issue, and some rows' expiries have passed.
        const std::string expires = std::string("@").append(std::to_string(row.expires));
        const std::string issued = std::string("@").append(std::to_string(row.expires - 1));
        std::vector<std::string> args = {"token",     "--ini", ini,    "--path", row.scope,
                                         "--expires", expires, "--at", issued};
        if (!row.client.empty()) args.insert(args.end(), {"--client", row.client});
        const RunResult run = RunTool(args, {folder.Path()});
        EXPECT_EQ(run.exitCode, 0) << "row " << row.name << ": " << run.err;
        EXPECT_EQ(run.out, row.link + "\n") << "row " << row.name;
    }
}

}  // namespace
}  // namespace qelmor::tooltest
