/*
 * The relay's TLS as requesters and servers meet it: a TLS requester
 * served through to a plaintext server, hostile and odd TLS peers (a
 * ClientHello cut short, records that do not decrypt, alerts, ends with
 * and without close_notify, plaintext on a TLS port and TLS on a
 * plaintext one), client certificates, the settings refused at the start,
 * certificates replaced on SIGHUP, TLS to the servers, and what the
 * trace, the log and the metrics show of it all.
 */
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "relay_kit.h"
#include "tls_kit.h"

namespace hostkit {
namespace {

const int kSlackMs = 1500; /* a bound's allowance for a busy machine */

std::vector<std::string> Listener(const std::string &sName = "leaf")
{
    return {"--tls-cert", Certs().Pem(sName), "--tls-key", Certs().Key(sName)};
}

std::vector<std::string> Plus(std::vector<std::string> aOptions, const std::vector<std::string> &aMore)
{
    aOptions.insert(aOptions.end(), aMore.begin(), aMore.end());
    return aOptions;
}

std::string ReadText(const std::string &sPath)
{
    std::ifstream stIn(sPath, std::ios::binary);
    std::stringstream stAll;
    stAll << stIn.rdbuf();
    return stAll.str();
}

Bytes Reply(unsigned uCorr)
{
    return Dss(0x02, uCorr, Ddm(0x1443, Ddm(0x1147, {0xC4, 0xC2})));
}

/* One EXCSAT over TLS through the relay on a connection of its own. */
bool ServedOverTls(int iPort)
{
    TlsClient stClient(iPort);
    return stClient.Handshake() && stClient.Exchange();
}

/* Waits until a series of the relay's metrics has dValue. */
double AwaitValue(const MetricsRelay &stRelay, const std::string &sSeries, double dValue, int iLimitMs = 15000)
{
    double dNow = -1;
    for (const long long llEnd = SteadyMs() + iLimitMs; SteadyMs() < llEnd; SleepMs(100))
        if ((dNow = MetricValue(stRelay.Scrape(), sSeries)) == dValue)
            break;
    return dNow;
}

/* Every test makes its certificates first. */
class RelayTlsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Certs().Ok()) << Certs().Why(); }
    RawServer stServer_{AnswerEveryChain};
};

/* ---- a TLS requester served --------------------------------------------- */

/* TLS 1.3 and 1.2 requesters through to a plaintext server: the DSSs cross
 * whole both ways, the admit line (logged after the handshake) names the
 * version and cipher the requester itself negotiated, and the counts by
 * version and outcome move by one each. */
TEST_F(RelayTlsTest, RequesterServedAtEitherVersion)
{
    MetricsRelay stRelay(stServer_.Port(), Listener());
    ASSERT_NE(0, stRelay.pstRelay->Port()) << stRelay.pstRelay->Stop(SIGKILL).sOut;
    const struct {
        int iMax;
        const char *pzVersion;
    } aCases[] = {{0, "TLSv1.3"}, {TLS1_2_VERSION, "TLSv1.2"}};
    for (const auto &stCase : aCases) {
        SCOPED_TRACE(stCase.pzVersion);
        TlsClient stClient(stRelay.pstRelay->Port());
        ASSERT_TRUE(stClient.Handshake("", "", Certs().Pem("ca"), stCase.iMax)) << stClient.Error();
        EXPECT_EQ(stCase.pzVersion, stClient.Version());
        Bytes acReply;
        ASSERT_TRUE(stClient.Send(Excsat(0x01, 7)) && stClient.ReadSegment(&acReply)) << stClient.Error();
        EXPECT_EQ(Reply(7), acReply);
        const std::string sAdmit = stRelay.pstRelay->WaitFor(
            (" relay: conn admitted from " + PeerPattern(stClient.Fd()) + " over (TLSv1\\.[23] \\([A-Z0-9_-]+\\))$")
                .c_str());
        EXPECT_EQ(stClient.Version() + " (" + stClient.Cipher() + ")", sAdmit);
        stClient.SendCloseNotify();
        EXPECT_NE("", stRelay.pstRelay->WaitFor(
                          (" relay: conn ended after .* from " + PeerPattern(stClient.Fd()) + "[ :]").c_str()));
    }
    const std::string sScrape = stRelay.Scrape();
    for (const char *pzVersion : {"TLSv1.2", "TLSv1.3"})
        EXPECT_EQ(1, MetricValue(sScrape, std::string("qelhost_relay_tls_connections_total{side=\"requester\",version=\"") +
                                              pzVersion + "\"}"))
            << sScrape;
    EXPECT_EQ(2, MetricValue(sScrape, "qelhost_relay_tls_handshakes_total{side=\"requester\",outcome=\"ok\"}")) << sScrape;
    EXPECT_EQ(0, MetricValue(sScrape, "qelhost_relay_tls_handshakes_total{side=\"requester\",outcome=\"failed\"}"));
    /* The listener's certificate expires in 30 days, as it was made. */
    std::smatch stExpiry;
    ASSERT_TRUE(std::regex_search(sScrape, stExpiry,
                                  std::regex("\nqelhost_relay_tls_certificate_expiry_timestamp_seconds\\{use=\"listener\","
                                             "subject=\"CN=localhost\"\\} ([0-9.e+]+)")))
        << sScrape;
    const double dDays = (std::stod(stExpiry[1].str()) - (double)time(nullptr)) / 86400;
    EXPECT_GT(dDays, 29.0);
    EXPECT_LE(dDays, 30.0);
}

/* ---- hostile and odd requesters ----------------------------------------- */

/* Records sent raw after a good handshake, each in the way of the
 * session's decryption in a way of its own.  Each connection ends with a
 * line naming the requester's TLS and the relay goes on serving. */
TEST_F(RelayTlsTest, BrokenRecordsAfterTheHandshakeEndOnlyThatConnection)
{
    const Bytes acNoKey = Cat({{0x17, 0x03, 0x03, 0x00, 0x20}, Bytes(32, 0xA5)});
    const struct {
        const char *pzName;
        Bytes acSent;
    } aCases[] = {
        {"data_no_key_decrypts", acNoKey},
        {"unknown_content_type", Cat({{0x63, 0x03, 0x03, 0x00, 0x04}, {1, 2, 3, 4}})},
        {"record_past_the_limit", Cat({{0x17, 0x03, 0x03, 0xFF, 0xFF}, Bytes(512, 0x00)})},
        {"plaintext_dss", Excsat()},
    };
    RelayRun stRelay(stServer_.Port(), Listener());
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    for (const auto &stCase : aCases) {
        SCOPED_TRACE(stCase.pzName);
        TlsClient stClient(stRelay.Port());
        ASSERT_TRUE(stClient.Handshake() && stClient.Exchange()) << stClient.Error();
        ASSERT_TRUE(WriteAll(stClient.Fd(), stCase.acSent));
        EXPECT_NE(kTlsEndOpen, stClient.ReadToEnd(10000)) << "the relay kept the connection";
        EXPECT_NE("", stRelay.WaitFor((" relay: conn ended after .* from " + PeerPattern(stClient.Fd()) +
                                       "[ :].*; TLS from the requester failed: [a-z]")
                                          .c_str()));
        EXPECT_TRUE(ServedOverTls(stRelay.Port()));
    }
}

/* Peers that stop, alert or close in ways of their own; each end says
 * which, and the relay serves the next requester after it. */
TEST_F(RelayTlsTest, OddEndsAreToldApart)
{
    struct Case {
        const char *pzName;
        std::function<std::string(int iPort)> fnPeer; /* the peer's pattern */
        const char *pzEnd;
    };
    const Case aCases[] = {
        {"client_hello_cut_short",
         [](int iPort) {
             const int iFd = ConnectLoopback(iPort);
             const std::string sPeer = PeerPattern(iFd);
             const Bytes acHello = ClientHello();
             EXPECT_GT(acHello.size(), 100u);
             EXPECT_TRUE(WriteAll(iFd, Bytes(acHello.begin(), acHello.begin() + acHello.size() / 2)));
             const long long llMs = MsUntilClosed(iFd, 10000);
             close(iFd);
             EXPECT_GE(llMs, 2000 - 500) << "dropped before the handshake time-out";
             EXPECT_LE(llMs, 2000 + kSlackMs) << "not dropped within the handshake time-out";
             return sPeer;
         },
         "; dropped: no TLS handshake within the 2 s handshake time-out"},
        {"fatal_alert_mid_session",
         [](int iPort) {
             TlsClient stClient(iPort);
             EXPECT_TRUE(stClient.Handshake() && stClient.Exchange()) << stClient.Error();
             EXPECT_TRUE(stClient.SendFatalAlert()) << stClient.Error();
             EXPECT_GE(MsUntilClosed(stClient.Fd(), 10000), 0);
             return PeerPattern(stClient.Fd());
         },
         "; closed by the requester with a TLS alert: bad record mac"},
        {"close_notify",
         [](int iPort) {
             TlsClient stClient(iPort);
             EXPECT_TRUE(stClient.Handshake() && stClient.Exchange()) << stClient.Error();
             EXPECT_TRUE(stClient.SendCloseNotify()) << stClient.Error();
             EXPECT_NE(kTlsEndOpen, stClient.ReadToEnd(10000));
             return PeerPattern(stClient.Fd());
         },
         "; closed by the requester$"},
        {"tcp_close_without_close_notify",
         [](int iPort) {
             TlsClient stClient(iPort);
             EXPECT_TRUE(stClient.Handshake() && stClient.Exchange()) << stClient.Error();
             const std::string sPeer = PeerPattern(stClient.Fd());
             stClient.CloseAbruptly();
             return sPeer;
         },
         "; closed by the requester without a TLS close_notify"},
    };
    MetricsRelay stRelay(stServer_.Port(), Plus(Listener(), {"--handshake-timeout", "2"}));
    ASSERT_NE(0, stRelay.pstRelay->Port()) << stRelay.pstRelay->Stop(SIGKILL).sOut;
    for (const Case &stCase : aCases) {
        SCOPED_TRACE(stCase.pzName);
        const std::string sPeer = stCase.fnPeer(stRelay.pstRelay->Port());
        EXPECT_NE("", stRelay.pstRelay->WaitFor((" relay: conn ended after .* from " + sPeer + "[ :].*" + stCase.pzEnd).c_str()));
        EXPECT_TRUE(ServedOverTls(stRelay.pstRelay->Port()));
    }
    const std::string sScrape = stRelay.Scrape();
    EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_tls_handshakes_total{side=\"requester\",outcome=\"timed_out\"}"))
        << sScrape;
    EXPECT_EQ(7, MetricValue(sScrape, "qelhost_relay_tls_handshakes_total{side=\"requester\",outcome=\"ok\"}"));
}

/* A hundred requesters that send half a ClientHello and then nothing
 * cost the relay no CPU while they wait (its user and system time over
 * the hold, against 5 % of one core), are all dropped at the handshake
 * time-out, and the relay serves a requester meanwhile. */
TEST_F(RelayTlsTest, HundredStalledHandshakesCostNoCpu)
{
    const int kPeers = 100, kTimeoutS = 5, kHoldMs = 3000;
    RelayRun stRelay(stServer_.Port(), Plus(Listener(), {"--handshake-timeout", std::to_string(kTimeoutS)}));
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const Bytes acHello = ClientHello();
    const Bytes acHalf(acHello.begin(), acHello.begin() + acHello.size() / 2);
    std::vector<int> aiFds;
    const long long llStart = SteadyMs();
    for (int i = 0; i < kPeers; ++i) {
        const int iFd = ConnectLoopback(stRelay.Port());
        ASSERT_GE(iFd, 0);
        aiFds.push_back(iFd);
        ASSERT_TRUE(WriteAll(iFd, acHalf));
    }
    SleepMs(300);
    const double dBefore = CpuSeconds(stRelay.Pid());
    SleepMs(kHoldMs);
    const double dSpent = CpuSeconds(stRelay.Pid()) - dBefore;
    printf("%d stalled handshakes: %.3f s of CPU over %d ms\n", kPeers, dSpent, kHoldMs);
    EXPECT_LT(dSpent, 0.05 * kHoldMs / 1000) << "the relay spins on stalled handshakes";
    EXPECT_TRUE(ServedOverTls(stRelay.Port())) << "stalled handshakes hold up a requester";
    int iClosed = 0;
    for (int iFd : aiFds) {
        const long long llLeft = llStart + kTimeoutS * 1000 + kSlackMs - SteadyMs();
        iClosed += MsUntilClosed(iFd, (int)std::max(llLeft, 1LL)) >= 0 ? 1 : 0;
        close(iFd);
    }
    EXPECT_EQ(kPeers, iClosed) << "not dropped within the handshake time-out";
}

/* Each side's protocol where the other is wanted: a plaintext EXCSAT on a
 * TLS-only port is refused in DRDA, in words the driver shows; a TLS
 * handshake to a relay without a certificate is closed with a line that
 * says so.  The relay serves after each. */
TEST_F(RelayTlsTest, WrongProtocolForThePortIsToldAsSuch)
{
    {
        MetricsRelay stRelay(stServer_.Port(), Listener());
        ASSERT_NE(0, stRelay.pstRelay->Port()) << stRelay.pstRelay->Stop(SIGKILL).sOut;
        const int iFd = ConnectLoopback(stRelay.pstRelay->Port());
        ASSERT_TRUE(WriteAll(iFd, Excsat()));
        const Bytes acReply = ReadUntilClosed(iFd);
        close(iFd);
        EXPECT_TRUE(IsRefusalWithText(acReply, "relay: TLS only on this port; connect with ssl=basic"))
            << std::string(acReply.begin(), acReply.end());
        EXPECT_NE("", stRelay.pstRelay->WaitFor(" relay: conn ended after .*; refused: plaintext on a TLS port"));
        EXPECT_TRUE(ServedOverTls(stRelay.pstRelay->Port()));
        EXPECT_EQ(1, MetricValue(stRelay.Scrape(),
                                 "qelhost_relay_tls_handshakes_total{side=\"requester\",outcome=\"plaintext\"}"));
    }
    {
        RelayRun stRelay(stServer_.Port(), {});
        ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
        TlsClient stClient(stRelay.Port());
        EXPECT_FALSE(stClient.Handshake()) << "a handshake with a relay that has no certificate";
        EXPECT_NE("", stRelay.WaitFor(" relay: conn ended after .*; a TLS handshake from the requester, and this "
                                      "relay takes no TLS"));
        const int iFd = ConnectLoopback(stRelay.Port());
        EXPECT_TRUE(iFd >= 0 && Exchange(iFd));
        close(iFd);
    }
}

/* --tls optional: a plaintext and a TLS requester, at once on the one
 * port, both served; only the TLS one's admit line names TLS. */
TEST_F(RelayTlsTest, OptionalTakesBothOnOnePort)
{
    RelayRun stRelay(stServer_.Port(), Plus(Listener(), {"--tls", "optional"}));
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iPlain = ConnectLoopback(stRelay.Port());
    TlsClient stClient(stRelay.Port());
    ASSERT_TRUE(stClient.Handshake()) << stClient.Error();
    Bytes acPlain, acTls;
    EXPECT_TRUE(iPlain >= 0 && WriteAll(iPlain, Excsat(0x01, 3)) && ReadSegment(iPlain, &acPlain, 10000));
    EXPECT_TRUE(stClient.Send(Excsat(0x01, 4)) && stClient.ReadSegment(&acTls)) << stClient.Error();
    EXPECT_EQ(Reply(3), acPlain);
    EXPECT_EQ(Reply(4), acTls);
    close(iPlain);
    stClient.SendCloseNotify();
    EXPECT_NE(kTlsEndOpen, stClient.ReadToEnd(10000));
    const std::string sOut = stRelay.Stop().sOut;
    std::smatch stMatch;
    int iOverTls = 0, iPlainAdmits = 0;
    for (const std::string &sLine : RunResult{0, sOut, ""}.Lines())
        if (sLine.find(" relay: conn admitted from ") != std::string::npos)
            ++(sLine.find(" over TLSv1.") != std::string::npos ? iOverTls : iPlainAdmits);
    EXPECT_EQ(1, iOverTls) << sOut;
    EXPECT_EQ(1, iPlainAdmits) << sOut;
}

/* --tls-client-ca: only a certificate from that CA gets a requester in;
 * its subject is in the admit line.  In TLS 1.3 a requester learns of
 * the refusal only on its first read, so each is tried with an EXCSAT. */
TEST_F(RelayTlsTest, ClientCertificateFromTheCaOnly)
{
    const struct {
        const char *pzName;
        const char *pzCert; /* "": none shown */
        bool bServed;
    } aCases[] = {
        {"none_shown", "", false},
        {"from_another_ca", "other-client", false},
        {"from_the_ca", "client", true},
    };
    MetricsRelay stMetrics(stServer_.Port(), Plus(Listener(), {"--tls-client-ca", Certs().Pem("ca")}));
    RelayRun &stRelay = *stMetrics.pstRelay;
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    for (const auto &stCase : aCases) {
        SCOPED_TRACE(stCase.pzName);
        const std::string sCert = *stCase.pzCert ? Certs().Pem(stCase.pzCert) : "";
        const std::string sKey = *stCase.pzCert ? Certs().Key(stCase.pzCert) : "";
        TlsClient stClient(stRelay.Port());
        const bool bServed = stClient.Handshake(sCert, sKey) && stClient.Exchange();
        EXPECT_EQ(stCase.bServed, bServed) << stClient.Error();
        const std::string sPeer = PeerPattern(stClient.Fd());
        if (stCase.bServed) {
            EXPECT_NE("", stRelay.WaitFor((" relay: conn admitted from " + sPeer +
                                           " over TLSv1\\.3 \\([A-Z0-9_]+\\), client certificate \"CN=requester\"$")
                                              .c_str()));
        } else {
            EXPECT_NE("", stRelay.WaitFor((" relay: conn ended after .* from " + sPeer +
                                           "[ :].*; TLS handshake with the requester failed: [a-z]")
                                              .c_str()));
        }
    }
    const std::string sScrape = stMetrics.Scrape();
    EXPECT_EQ(2, MetricValue(sScrape, "qelhost_relay_tls_handshakes_total{side=\"requester\",outcome=\"failed\"}"))
        << sScrape;
    EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_tls_handshakes_total{side=\"requester\",outcome=\"ok\"}"));
    EXPECT_LT(0, MetricValue(sScrape, "qelhost_relay_tls_certificate_expiry_timestamp_seconds{use=\"client_ca\","
                                      "subject=\"CN=qel test CA\"}"))
        << sScrape;
}

/* ---- settings refused at the start -------------------------------------- */

/* A key others may read, a key of another certificate and a file that is
 * not there stop the start, each named; a key only its group may read
 * (as a certificates' group has it) is taken. */
TEST_F(RelayTlsTest, StartRefusesKeysItCannotUse)
{
    const std::string sDir = Certs().Dir();
    ASSERT_TRUE(CopyFile(Certs().Key("leaf"), sDir + "/open.key", 0644));
    ASSERT_TRUE(CopyFile(Certs().Key("leaf"), sDir + "/group.key", 0640));
    const struct {
        const char *pzName;
        std::string sCert, sKey;
        const char *pzSaid; /* nullptr: it starts */
    } aCases[] = {
        {"key_readable_by_others", Certs().Pem("leaf"), sDir + "/open.key", "open\\.key is open to others \\(mode 0644\\)"},
        {"key_of_another_certificate", Certs().Pem("leaf"), Certs().Key("renewed"), "renewed\\.key: the key does not load \\(key values mismatch\\)"},
        {"missing_certificate", sDir + "/absent.pem", Certs().Key("leaf"), "absent\\.pem: No such file"},
        {"missing_key", Certs().Pem("leaf"), sDir + "/absent.key", "absent\\.key: No such file"},
        {"key_readable_by_its_group", Certs().Pem("leaf"), sDir + "/group.key", nullptr},
    };
    for (const auto &stCase : aCases) {
        SCOPED_TRACE(stCase.pzName);
        const std::vector<std::string> aArgs = {"--tls-cert", stCase.sCert, "--tls-key", stCase.sKey};
        if (stCase.pzSaid == nullptr) {
            RelayRun stRelay(stServer_.Port(), aArgs);
            EXPECT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
            EXPECT_TRUE(stRelay.Port() == 0 || ServedOverTls(stRelay.Port()));
            continue;
        }
        const RunResult stRun = RunHost(Plus(Plus({"relay"}, aArgs), {"0", "127.0.0.1", std::to_string(stServer_.Port())}),
                                        20000);
        EXPECT_EQ(2, stRun.iExit) << stRun.sOut;
        EXPECT_TRUE(std::regex_search(stRun.sOut, std::regex(stCase.pzSaid))) << stRun.sOut;
        EXPECT_EQ(std::string::npos, stRun.sOut.find("workers in QSckAccpt")) << "it listened";
    }
}

/* ---- certificates replaced on SIGHUP ------------------------------------ */

/* A new pair in the files takes new handshakes at a reload while an open
 * session goes on with the old; a pair that does not load leaves the one
 * in force, with the reason in the log. */
TEST_F(RelayTlsTest, ReloadTakesANewPairAndKeepsTheOldOnABrokenOne)
{
    const std::string sCert = Certs().Dir() + "/live.pem", sKey = Certs().Dir() + "/live.key";
    ASSERT_TRUE(CopyFile(Certs().Pem("leaf"), sCert, 0644) && CopyFile(Certs().Key("leaf"), sKey));
    RelayRun stRelay(stServer_.Port(), {"--tls-cert", sCert, "--tls-key", sKey});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    TlsClient stOpen(stRelay.Port());
    ASSERT_TRUE(stOpen.Handshake() && stOpen.Exchange()) << stOpen.Error();
    EXPECT_EQ("CN=localhost", stOpen.PeerSubject());

    ASSERT_TRUE(CopyFile(Certs().Pem("renewed"), sCert, 0644) && CopyFile(Certs().Key("renewed"), sKey));
    kill(stRelay.Pid(), SIGHUP);
    EXPECT_NE("", stRelay.WaitFor(" relay: reloaded"));
    {
        TlsClient stNew(stRelay.Port());
        EXPECT_TRUE(stNew.Handshake() && stNew.Exchange()) << stNew.Error();
        EXPECT_EQ("O=Renewed,CN=localhost", stNew.PeerSubject());
    }
    EXPECT_TRUE(stOpen.Exchange()) << "the open session ended at the reload: " << stOpen.Error();

    const struct {
        const char *pzName;
        std::string sCertFrom, sKeyFrom;
        const char *pzWhy;
    } aBroken[] = {
        {"key_of_another_certificate", Certs().Pem("leaf"), Certs().Key("other-leaf"), "live\\.key: the key does not load \\(key values mismatch\\)"},
        {"no_certificate_in_the_file", Certs().Dir() + "/leaf.ext", Certs().Key("leaf"), "live\\.pem: the certificate"},
    };
    for (const auto &stCase : aBroken) {
        SCOPED_TRACE(stCase.pzName);
        ASSERT_TRUE(CopyFile(stCase.sCertFrom, sCert, 0644) && CopyFile(stCase.sKeyFrom, sKey));
        kill(stRelay.Pid(), SIGHUP);
        EXPECT_NE("", stRelay.WaitFor((std::string(" relay: TLS of the requesters' side kept as it was: .*") +
                                       stCase.pzWhy)
                                          .c_str()))
            << stRelay.Stop().sOut;
        TlsClient stNew(stRelay.Port());
        EXPECT_TRUE(stNew.Handshake() && stNew.Exchange()) << stNew.Error();
        EXPECT_EQ("O=Renewed,CN=localhost", stNew.PeerSubject()) << "the pair in force was not kept";
    }
    EXPECT_TRUE(stOpen.Exchange()) << stOpen.Error();
}

/* ---- TLS to the servers ------------------------------------------------- */

/* --server-tls against the kit's TLS server: unchecked, checked against
 * the right CA and name, against a leaf of another CA, against a name the
 * certificate does not hold, and with a client certificate the server
 * asks for.  Where it is served the checks mark the server up.  A
 * handshake the relay fails refuses the requester in DRDA, with a line
 * that names the server's TLS; a server that turns the relay's
 * certificate down does so only after the handshake in TLS 1.3, with an
 * alert the line names. */
TEST_F(RelayTlsTest, ServerSideEncryptsChecksAndShowsItsCertificate)
{
    enum Outcome { kServed, kRefused, kAlerted };
    const std::string sCa = Certs().Pem("ca");
    const struct {
        const char *pzName;
        const char *pzServerCert;
        bool bWantsClientCert;
        std::vector<std::string> aOptions;
        Outcome eOutcome;
        const char *pzWhy; /* the line's that tells why, for those not served */
    } aCases[] = {
        {"on_takes_any_certificate", "other-leaf", false, {"--server-tls", "on"}, kServed, ""},
        {"verify_with_the_ca", "leaf", false, {"--server-tls", "verify", "--server-tls-ca", sCa}, kServed, ""},
        {"verify_leaf_of_another_ca", "other-leaf", false, {"--server-tls", "verify", "--server-tls-ca", sCa},
         kRefused, "certificate verify failed: unable to get local issuer certificate"},
        {"verify_name_not_in_it", "stranger", false, {"--server-tls", "verify", "--server-tls-ca", sCa}, kRefused,
         "certificate verify failed: IP address mismatch"},
        {"client_certificate_offered", "leaf", true,
         {"--server-tls", "on", "--server-tls-cert", Certs().Pem("client"), "--server-tls-key", Certs().Key("client")},
         kServed, ""},
        /* The alert is named where the relay reads it; where its send of
         * the EXCSAT reaches the server after it has gone, the server's
         * reset can take the alert with it. */
        {"client_certificate_wanted_and_none", "leaf", true, {"--server-tls", "on"}, kAlerted,
         "closed by the server(?: with a TLS alert: certificate required)?"},
    };
    for (const auto &stCase : aCases) {
        SCOPED_TRACE(stCase.pzName);
        TlsServer stServer(Certs().Pem(stCase.pzServerCert), Certs().Key(stCase.pzServerCert),
                           stCase.bWantsClientCert ? sCa : "");
        ASSERT_NE(0, stServer.Port());
        MetricsRelay stRelay(stServer.Port(), Plus(stCase.aOptions, {"--check-interval", "1"}));
        ASSERT_NE(0, stRelay.pstRelay->Port()) << stRelay.pstRelay->Stop(SIGKILL).sOut;
        const std::string sUp = "qelhost_relay_server_up{server=\"127.0.0.1:" + std::to_string(stServer.Port()) + "\"}";
        const int iFd = ConnectLoopback(stRelay.pstRelay->Port());
        Bytes acReply;
        const bool bAnswered = iFd >= 0 && WriteAll(iFd, Excsat(0x01, 5)) && ReadSegment(iFd, &acReply, 15000);
        const Bytes acRest = iFd >= 0 ? ReadUntilClosed(iFd, 10000) : Bytes();
        const bool bClosed = iFd >= 0 && WaitForClose(iFd, 1000);
        close(iFd);
        if (stCase.eOutcome == kAlerted) {
            /* The server went before its first reply: the requester is
             * answered from its opening chain, as when none is up. */
            Bytes acAll = acReply;
            acAll.insert(acAll.end(), acRest.begin(), acRest.end());
            EXPECT_TRUE(bAnswered && IsRefusalWithText(acAll, "relay: the server ended the session before its first reply"))
                << "no refusal to the requester";
            /* The checks read the same alert, and say it is the server's. */
            EXPECT_EQ(0, AwaitValue(stRelay, sUp, 0)) << "a server that turns the relay away is up";
            EXPECT_NE("", stRelay.pstRelay->WaitFor(" relay: server .* is down after .*: no EXCSATRD: the server "
                                                    "closed the connection with a TLS alert: certificate required$"))
                << stRelay.pstRelay->Stop().sOut;
        }
        if (stCase.eOutcome == kServed) {
            ASSERT_TRUE(bAnswered) << stRelay.pstRelay->Stop().sOut;
            EXPECT_EQ(Reply(5), acReply);
            EXPECT_EQ(1, AwaitValue(stRelay, sUp, 1)) << "the checks over TLS do not mark the server up";
            EXPECT_GE(MetricValue(stRelay.Scrape(), "qelhost_relay_tls_handshakes_total{side=\"server\",outcome=\"ok\"}"),
                      1);
            if (stCase.bWantsClientCert) {
                EXPECT_EQ("CN=requester", stServer.ClientSubject());
            }
            continue;
        }
        if (stCase.eOutcome == kRefused) {
            EXPECT_TRUE(bAnswered);
            EXPECT_EQ(0x1254u, acReply.size() >= 10 ? Get16(acReply, 8) : 0u) << "no refusal (CMDCHKRM)";
            EXPECT_EQ(0, AwaitValue(stRelay, sUp, 0)) << "a server whose TLS fails is up";
            EXPECT_GE(MetricValue(stRelay.Scrape(),
                                  "qelhost_relay_tls_handshakes_total{side=\"server\",outcome=\"failed\"}"),
                      1);
        }
        EXPECT_TRUE(bClosed);
        const std::string sWhy =
            stCase.eOutcome == kRefused
                ? std::string(" relay: TLS handshake with the server 127\\.0\\.0\\.1 port [0-9]+ failed: ") + stCase.pzWhy
                : std::string(" relay: conn ended after .*; ") + stCase.pzWhy + "$";
        EXPECT_NE("", stRelay.pstRelay->WaitFor(sWhy.c_str())) << stRelay.pstRelay->Stop().sOut;
        if (stCase.eOutcome == kRefused) {
            EXPECT_NE("", stRelay.pstRelay->WaitFor(" relay: conn ended after .*; no connection to the server$"));
        }
    }
}

/* Sessions resumed on both sides, at either version: a requester that
 * offers the session of its first connection resumes it, and the relay's
 * second connect to the server resumes the session (in TLS 1.3, the
 * ticket) the server gave its first.  A first connection resumes
 * nothing; the counts say so by side. */
TEST_F(RelayTlsTest, SessionsAreResumedOnBothSides)
{
    const struct {
        int iMax;
        const char *pzVersion;
    } aCases[] = {{TLS1_3_VERSION, "TLSv1.3"}, {TLS1_2_VERSION, "TLSv1.2"}};
    for (const auto &stCase : aCases) {
        SCOPED_TRACE(stCase.pzVersion);
        TlsServer stServer(Certs().Pem("leaf"), Certs().Key("leaf"), "", stCase.iMax);
        ASSERT_NE(0, stServer.Port());
        MetricsRelay stRelay(stServer.Port(), Plus(Listener(), {"--server-tls", "verify", "--server-tls-ca",
                                                                Certs().Pem("ca")}));
        ASSERT_NE(0, stRelay.pstRelay->Port()) << stRelay.pstRelay->Stop(SIGKILL).sOut;
        TlsClient stFirst(stRelay.pstRelay->Port());
        ASSERT_TRUE(stFirst.Handshake("", "", Certs().Pem("ca"), stCase.iMax) && stFirst.Exchange())
            << stFirst.Error();
        EXPECT_EQ(stCase.pzVersion, stFirst.Version());
        EXPECT_FALSE(stFirst.Resumed());
        TlsClient stSecond(stRelay.pstRelay->Port());
        stSecond.OfferSessionOf(stFirst);
        ASSERT_TRUE(stSecond.Handshake("", "", Certs().Pem("ca"), stCase.iMax) && stSecond.Exchange())
            << stSecond.Error();
        EXPECT_TRUE(stSecond.Resumed()) << "the listener did not resume the requester's session";
        /* The health checks' handshakes are full ones. */
        EXPECT_EQ(1, stServer.Resumed()) << "the relay's second connect to the server was a full handshake";
        const std::string sScrape = stRelay.Scrape();
        EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_tls_resumed_total{side=\"requester\"}")) << sScrape;
        EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_tls_resumed_total{side=\"server\"}")) << sScrape;
    }
}

/* ---- what the trace, the log and the metrics show ----------------------- */

/* The trace of a TLS session names the DSSs as they are in the clear and
 * the password by its length only; no line of the log, the trace or the
 * metrics holds the private key's bytes. */
TEST_F(RelayTlsTest, TraceShowsPlaintextDsssAndNoSecrets)
{
    const std::string sPassword = "s3cret-tls-pw";
    RelayRun stRelayRun(stServer_.Port(), Plus(Listener(), {"--metrics", "127.0.0.1:0"}), true);
    ASSERT_NE(0, stRelayRun.Port()) << stRelayRun.Stop(SIGKILL).sOut;
    const std::string sMetrics = stRelayRun.WaitFor("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
    ASSERT_NE("", sMetrics);
    const Bytes acSecchk =
        Dss(0x01, 2, Ddm(0x106E, Cat({Ddm(0x11A2, {0x00, 0x03}), Ddm(0x11A0, {'d', 'b', 'a'}),
                                      Ddm(0x11A1, Bytes(sPassword.begin(), sPassword.end()))})));
    TlsClient stClient(stRelayRun.Port());
    ASSERT_TRUE(stClient.Handshake()) << stClient.Error();
    Bytes acReply;
    ASSERT_TRUE(stClient.Send(Cat({Excsat(0x41, 1), acSecchk})) && stClient.ReadSegment(&acReply))
        << stClient.Error();
    EXPECT_EQ(Reply(2), acReply);
    const std::string sScrape = ScrapeMetrics(std::stoi(sMetrics));
    stClient.SendCloseNotify();
    EXPECT_NE("", stRelayRun.WaitFor(" relay: conn ended after "));
    const std::string sOut = stRelayRun.Stop().sOut;
    const std::string sTrace = stRelayRun.Trace();
    EXPECT_TRUE(std::regex_search(sTrace, std::regex(" r>s request corr=1 chain=1 .* EXCSAT\\(0x1041\\):")))
        << sTrace;
    EXPECT_TRUE(std::regex_search(
        sTrace, std::regex(" r>s request corr=2 .* SECCHK\\(0x106E\\):30 \\[SECMEC\\(0x11A2\\):2 USRID\\(0x11A0\\):3 "
                           "PASSWORD\\(0x11A1\\):" + std::to_string(sPassword.size()) + "\\]")))
        << sTrace;
    /* The key's base64 lines, each long enough to be the key's alone. */
    std::vector<std::string> aSecrets{sPassword};
    std::istringstream stKey(ReadText(Certs().Key("leaf")));
    for (std::string sLine; std::getline(stKey, sLine);)
        if (sLine.size() >= 16 && sLine.find("-----") == std::string::npos)
            aSecrets.push_back(sLine.substr(0, 16));
    ASSERT_GT(aSecrets.size(), 1u);
    for (const std::string &sSecret : aSecrets) {
        EXPECT_EQ(std::string::npos, sTrace.find(sSecret)) << sSecret;
        EXPECT_EQ(std::string::npos, sOut.find(sSecret)) << sSecret;
        EXPECT_EQ(std::string::npos, sScrape.find(sSecret)) << sSecret;
    }
}

} // namespace
} // namespace hostkit
