// SPDX-License-Identifier: GPL-3.0-or-later
#include "connection.h"
#include "private_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace qn480::station {
namespace {

// A URL and what it gives: the display form, or the start of the error, which must never
// hold the password.
struct UrlCase
{
    const char *url;
    const char *display; // nullptr: refused
    const char *error;   // part of the message when refused
};

TEST(BrokerUrl, ParsesWhatTheOptionTakesAndRefusesTheRest)
{
    const UrlCase cases[] = {
        {"mqtt://broker/plant", "mqtt://broker:1883/plant", nullptr},
        {"mqtts://broker/plant", "mqtts://broker:8883/plant", nullptr},
        {"mqtt://line3@10.0.0.5:1884/plant/hall2", "mqtt://line3@10.0.0.5:1884/plant/hall2",
         nullptr},
        {"mqtts://[fd00::1]:8884/p", "mqtts://[fd00::1]:8884/p", nullptr},
        {"mqtt://line3:Secret123@broker/plant", nullptr, "holds a password"},
        // A '/' in the password must neither make a port of it nor a host of the user.
        {"mqtt://bob:s3cr/Secret123@127.0.0.1/plant", nullptr, "holds a password"},
        {"mqtt://bob:12345/Secret123@127.0.0.1/plant", nullptr, "holds a password"},
        {"mqtt://broker/plant@home", "mqtt://broker:1883/plant@home", nullptr},
        {"mqtt://[fd00::1]/plant@home/x", "mqtt://[fd00::1]:1883/plant@home/x", nullptr},
        {"http://broker/plant", nullptr, "must start with mqtt://"},
        {"mqtt://broker", nullptr, "needs a topic prefix"},
        {"mqtt://broker/", nullptr, "needs a topic prefix"},
        {"mqtt://broker/a//b", nullptr, "empty level"},
        {"mqtt://broker/plant/#", nullptr, "'+', '#'"},
        {"mqtt://broker/pl\xFF"
         "ant",
         nullptr, "\"pl?ant\" is not UTF-8"},
        {"mqtt://broker/caf\xC3\xA9", "mqtt://broker:1883/caf??", nullptr},
        {"mqtt://broker:0/p", nullptr, "from 1 to 65535"},
        {"mqtt://broker:99999/p", nullptr, "from 1 to 65535"},
        {"mqtt://broker:/p", nullptr, "empty port"},
        {"mqtt://:1883/p", nullptr, "no host"},
        {"mqtt://@broker/p", nullptr, "empty user"},
    };
    const std::string longPrefix = "mqtt://broker/" + std::string(300, 'p');
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        if (c.display) {
            EXPECT_EQ(parseBrokerUrl(c.url).display(), c.display);
            continue;
        }
        try {
            parseBrokerUrl(c.url);
            ADD_FAILURE() << "accepted";
        } catch (const ConnectionError &e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
            EXPECT_EQ(message.find("Secret123"), std::string::npos) << message;
        }
    }
    EXPECT_THROW(parseBrokerUrl(longPrefix), ConnectionError);
    EXPECT_THROW(checkTopicText(std::string(201, 'r'), "the reader name"), ConnectionError);
    const BrokerUrl url = parseBrokerUrl("mqtts://line3@broker:8884/plant/hall2");
    EXPECT_TRUE(url.tls);
    EXPECT_EQ(url.user, "line3");
    EXPECT_EQ(url.host, "broker");
    EXPECT_EQ(url.port, 8884);
    EXPECT_EQ(url.prefix, "plant/hall2");
}

TEST(BrokerUrl, PasswordComesFromTheFileBeforeTheEnvironment)
{
    qn480::testing::PrivateDir dir("qn480-password");
    std::ofstream(dir / "pw") << "from-file\nsecond line\n";
    std::ofstream(dir / "empty").close();
    EXPECT_EQ(readPassword(dir / "pw", "from-env"), "from-file");
    EXPECT_EQ(readPassword(std::nullopt, "from-env"), "from-env");
    EXPECT_EQ(readPassword(std::nullopt, nullptr), std::nullopt);
    EXPECT_THROW(readPassword(dir / "empty", nullptr), ConnectionError);
    EXPECT_THROW(readPassword(dir / "missing", nullptr), ConnectionError);
    // A FIFO without a writer is refused at once, not waited on.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    try {
        readPassword(dir / "fifo", "from-env");
        ADD_FAILURE() << "accepted";
    } catch (const ConnectionError &e) {
        EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos);
    }
}

TEST(ReaderName, ComesFromTheAdaptersSerialOrTheDeviceAndIsOneTopicLevel)
{
    qn480::testing::PrivateDir dir("qn480-byid");
    namespace fs = std::filesystem;
    fs::create_directory(dir.path() / "by-id");
    for (const char *tty : {"ttyUSB0", "ttyUSB1", "ttyUSB2"})
        std::ofstream(dir / tty).close();
    fs::create_symlink("../ttyUSB0",
                       dir.path() / "by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    fs::create_symlink("../ttyUSB1", dir.path() / "by-id/usb-1a86_USB_Serial-if00-port0");
    fs::create_symlink("../ttyUSB2", dir.path() / "by-id/usb-FTDI_Dual_RS232_FT4ABC12-if01-port0");
    const std::string byId = (dir.path() / "by-id").string();

    EXPECT_EQ(defaultReaderName((dir.path() / "ttyUSB0").string(), byId), "A50285BI");
    EXPECT_EQ(defaultReaderName(byId + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", byId),
              "A50285BI");
    EXPECT_EQ(defaultReaderName((dir.path() / "ttyUSB1").string(), byId), "1a86_USB_Serial");
    EXPECT_EQ(defaultReaderName((dir.path() / "ttyUSB2").string(), byId), "FT4ABC12-if01");
    EXPECT_EQ(defaultReaderName("/dev/qn480-A50285BI", byId), "qn480-A50285BI");
    EXPECT_EQ(defaultReaderName("/dev/ttyACM0", dir / "none"), "ttyACM0");

    EXPECT_EQ(topicSafe("line 3/gate+#1"), "line_3_gate__1");
    EXPECT_EQ(topicSafe("caf\xC3\xA9"), "caf__");
    EXPECT_EQ(topicSafe(""), "reader");

    EXPECT_EQ(defaultSpoolDir("r1", "/var/lib/qn480", "/home/u"), "/var/lib/qn480/qn480/spool/r1");
    EXPECT_EQ(defaultSpoolDir("r1", nullptr, "/home/u"), "/home/u/.local/state/qn480/spool/r1");
    EXPECT_EQ(defaultSpoolDir("r1", "relative", "/home/u"), "/home/u/.local/state/qn480/spool/r1");
}

} // namespace
} // namespace qn480::station
