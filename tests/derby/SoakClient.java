/*
 * The soak's requesters: Derby's JDBC client writing rows through the
 * relay while its servers come and go, and the check of what landed.
 *
 *   init URL NAME            the soak's tables on one server, straight:
 *                            ITEMS (the rows) and ORIGIN, which holds the
 *                            server's NAME so that a requester can tell
 *                            which server the relay gave it
 *   run URL CLIENTS SECONDS LEDGER HOST PORT [FIRST]
 *                            CLIENTS requesters for SECONDS (numbered
 *                            from FIRST, 1 unless given), each
 *                            inserting rows with ids of its own, one a
 *                            transaction, and reading its rows back now
 *                            and then; a requester that sees a failure
 *                            reconnects and goes on.  Meanwhile raw
 *                            requesters at HOST PORT (the relay) reset
 *                            their connections inside a DSS, and others
 *                            stall inside one.  Every insert's outcome
 *                            lands in LEDGER, one line each:
 *                              C ID SERVER  committed there
 *                              F ID SERVER  failed before its commit
 *                              U ID SERVER  in flight: its commit failed
 *   verify LEDGER... URL...  every server's rows read straight and held
 *                            against the ledgers of the runs (a URL is
 *                            an argument that starts with jdbc:)
 *
 * An id is CLIENT * 10^9 + N: it tells its requester, and the row's
 * CLIENT column and PAYLOAD say the same again.  A read back asks for one
 * requester's latest rows with a nonce of its own that the server hands back in
 * every row, so rows or replies that reach the wrong requester show.
 *
 * Exit status 0 when every check held, 1 otherwise (the reasons printed).
 */
import java.io.BufferedReader;
import java.io.FileReader;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintWriter;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.atomic.AtomicLong;

public class SoakClient {
    static final long ID_SPAN = 1000000000L;
    static final String USER = "soak", PASSWORD = "pw";
    /* A requester's transactions a second at most, and how many of its
     * latest ids a read back covers. */
    static final int RATE = 100, READ_BACK = 256;

    /* Faults of the run that break a rule: printed at the end, and any one
     * fails the run. */
    static final List<String> aFaults = Collections.synchronizedList(new ArrayList<>());

    static void fault(String sWhat) {
        if (aFaults.size() < 1000) aFaults.add(sWhat);
    }

    static Connection connect(String sUrl) throws SQLException {
        return DriverManager.getConnection(sUrl + ";user=" + USER + ";password=" + PASSWORD);
    }

    static String payload(long lId) {
        return "client " + lId / ID_SPAN + " row " + lId % ID_SPAN;
    }

    static int init(String[] asArgs) throws Exception {
        try (Connection c = connect(asArgs[1]); Statement st = c.createStatement()) {
            st.executeUpdate("create table items (id bigint primary key, client int not null, payload varchar(64) not null)");
            st.executeUpdate("create index items_client on items (client)");
            st.executeUpdate("create table origin (name varchar(16) not null)");
            try (PreparedStatement ps = c.prepareStatement("insert into origin values (?)")) {
                ps.setString(1, asArgs[2]);
                ps.executeUpdate();
            }
        }
        System.out.println("init " + asArgs[2]);
        return 0;
    }

    /* One requester's record of its inserts: what it saw of each. */
    static final class Ledger {
        final Map<Long, String> mCommitted = new HashMap<>(), mFailed = new HashMap<>(), mInFlight = new HashMap<>();
    }

    static final AtomicLong lReads = new AtomicLong(), lReadRows = new AtomicLong(), lReconnects = new AtomicLong();

    static void closeQuietly(Connection c) {
        if (c == null) return;
        try {
            c.rollback();
        } catch (SQLException e) {
            /* a connection already broken */
        }
        try {
            c.close();
        } catch (SQLException e) {
            /* a connection already broken */
        }
    }

    /* The requester's rows on its server, with a nonce of this read's own:
     * exactly those it saw committed there, and perhaps those in flight
     * there; never one of another requester, never a failed one. */
    static void readBack(Connection c, int iClient, String sServer, Ledger stL, long lFrom, long lTo, long lNonce)
        throws SQLException {
        String sNonce = "n" + iClient + "." + lNonce;
        Set<Long> aSeen = new HashSet<>();
        try (PreparedStatement ps = c.prepareStatement(
                 "select id, client, payload, cast(? as varchar(32)) from items where client = ? and id >= ? and id < ?")) {
            ps.setQueryTimeout(30);
            ps.setString(1, sNonce);
            ps.setInt(2, iClient);
            ps.setLong(3, lFrom);
            ps.setLong(4, lTo);
            try (ResultSet rs = ps.executeQuery()) {
                while (rs.next()) {
                    long lId = rs.getLong(1);
                    String sWhere = "client " + iClient + " on " + sServer + ": ";
                    if (!sNonce.equals(rs.getString(4))) fault(sWhere + "a row with the nonce " + rs.getString(4) + ", not " + sNonce);
                    if (lId / ID_SPAN != iClient || rs.getInt(2) != iClient || !payload(lId).equals(rs.getString(3))
                        || lId < lFrom || lId >= lTo)
                        fault(sWhere + "read another's row " + lId + " (client " + rs.getInt(2) + ", " + rs.getString(3) + ")");
                    else if (!aSeen.add(lId))
                        fault(sWhere + "row " + lId + " twice");
                    else if (stL.mFailed.containsKey(lId))
                        fault(sWhere + "row " + lId + " is there, but its insert failed before its commit");
                    else if (!sServer.equals(stL.mCommitted.get(lId)) && !sServer.equals(stL.mInFlight.get(lId)))
                        fault(sWhere + "row " + lId + " was never sent to this server");
                }
            }
        }
        c.commit();
        for (long lId = lFrom; lId < lTo; lId++)
            if (sServer.equals(stL.mCommitted.get(lId)) && !aSeen.contains(lId))
                fault("client " + iClient + " on " + sServer + ": committed row " + lId + " missing from the read back");
        lReads.incrementAndGet();
        lReadRows.addAndGet(aSeen.size());
    }

    static void client(String sUrl, int iClient, long lEnd, Ledger stL) {
        Random stRand = new Random(iClient * 7919L);
        final long lFirst = (long) iClient * ID_SPAN + 1, lStart = System.currentTimeMillis();
        long lNext = lFirst, lNonce = 0, lDone = 0;
        while (System.currentTimeMillis() < lEnd) {
            Connection c = null;
            String sServer = null;
            try {
                c = connect(sUrl);
                c.setAutoCommit(false);
                try (Statement st = c.createStatement(); ResultSet rs = st.executeQuery("select name from origin")) {
                    if (rs.next()) sServer = rs.getString(1);
                }
                c.commit();
                if (sServer == null) throw new SQLException("no origin");
                try (PreparedStatement ps = c.prepareStatement("insert into items values (?, ?, ?)")) {
                    for (int iN = 1; System.currentTimeMillis() < lEnd; iN++) {
                        long lId = lNext++;
                        ps.setLong(1, lId);
                        ps.setInt(2, iClient);
                        ps.setString(3, payload(lId));
                        try {
                            ps.executeUpdate();
                        } catch (SQLException e) {
                            stL.mFailed.put(lId, sServer);
                            throw e;
                        }
                        try {
                            c.commit();
                        } catch (SQLException e) {
                            stL.mInFlight.put(lId, sServer);
                            throw e;
                        }
                        stL.mCommitted.put(lId, sServer);
                        /* The last READ_BACK ids, whichever server took them. */
                        if (iN % 8 == 0)
                            readBack(c, iClient, sServer, stL, Math.max(lFirst, lNext - READ_BACK), lNext, ++lNonce);
                        /* RATE transactions a second at most: a long run's
                         * ledger stays small. */
                        long lDue = lStart + 1000L * ++lDone / RATE - System.currentTimeMillis();
                        if (lDue > 0) Thread.sleep(lDue);
                        /* Some requesters go away at once and come back. */
                        if (stRand.nextInt(40) == 0) break;
                    }
                }
            } catch (InterruptedException e) {
                return;
            } catch (SQLException e) {
                lReconnects.incrementAndGet();
                try {
                    Thread.sleep(50 + stRand.nextInt(200));
                } catch (InterruptedException ie) {
                    return;
                }
            } finally {
                closeQuietly(c);
            }
        }
    }

    static final byte[] EXCSAT = {0x00, 0x22, (byte) 0xD0, 0x01, 0x00, 0x01, 0x00, 0x1C, 0x10, 0x41,
                                  0x00, 0x18, 0x14, 0x04, 0x14, 0x03, 0x00, 0x07, 0x24, 0x07, 0x00, 0x07,
                                  0x14, 0x74, 0x00, 0x05, 0x24, 0x0F, 0x00, 0x07, 0x14, 0x40, 0x00, 0x07};

    static final AtomicLong lResets = new AtomicLong(), lStalls = new AtomicLong(), lStallsDropped = new AtomicLong();

    /* An EXCSAT sent and its reply DSS read whole; false when the relay
     * refused or closed (a server may be away). */
    static boolean exchange(Socket s) throws java.io.IOException {
        OutputStream out = s.getOutputStream();
        out.write(EXCSAT);
        out.flush();
        InputStream in = s.getInputStream();
        byte[] ac = new byte[65536];
        int iGot = 0, iWant = 6;
        while (iGot < iWant) {
            int n = in.read(ac, iGot, iWant - iGot);
            if (n < 0) return false;
            iGot += n;
            if (iGot >= 2) iWant = Math.max(6, ((ac[0] & 0x7f) << 8) | (ac[1] & 0xff));
        }
        return true;
    }

    /* Requesters that reset their connection inside a DSS: half of them
     * inside their first DSS, half inside the one after the EXCSAT's
     * reply. */
    static void resetter(String sHost, int iPort, long lEnd) {
        Random stRand = new Random(17);
        while (System.currentTimeMillis() < lEnd) {
            try (Socket s = new Socket()) {
                s.setSoTimeout(10000);
                s.connect(new InetSocketAddress(sHost, iPort), 10000);
                if (stRand.nextBoolean()) exchange(s);
                OutputStream out = s.getOutputStream();
                out.write(EXCSAT, 0, 3 + stRand.nextInt(20));
                out.flush();
                s.setSoLinger(true, 0);
                lResets.incrementAndGet();
            } catch (java.io.IOException e) {
                /* the relay refused or a server was away */
            }
            try {
                Thread.sleep(100 + stRand.nextInt(200));
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    /* Requesters that stall inside their second DSS until the relay drops
     * them (its stall time-out), or until the run ends. */
    static void staller(String sHost, int iPort, long lEnd) {
        while (System.currentTimeMillis() < lEnd) {
            try (Socket s = new Socket()) {
                s.connect(new InetSocketAddress(sHost, iPort), 10000);
                s.setSoTimeout(10000);
                if (exchange(s)) {
                    s.getOutputStream().write(EXCSAT, 0, 4);
                    s.getOutputStream().flush();
                    lStalls.incrementAndGet();
                    s.setSoTimeout(500);
                    while (System.currentTimeMillis() < lEnd) {
                        try {
                            if (s.getInputStream().read() < 0) {
                                lStallsDropped.incrementAndGet();
                                break;
                            }
                        } catch (java.net.SocketTimeoutException e) {
                            /* still held */
                        } catch (java.io.IOException e) {
                            lStallsDropped.incrementAndGet(); /* closed by a reset */
                            break;
                        }
                    }
                }
            } catch (java.io.IOException e) {
                /* refused, or reset by the relay */
            }
            try {
                Thread.sleep(200);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    static int run(String[] asArgs) throws Exception {
        final String sUrl = asArgs[1];
        final int iClients = Integer.parseInt(asArgs[2]);
        final long lEnd = System.currentTimeMillis() + Long.parseLong(asArgs[3]) * 1000;
        final String sHost = asArgs[5];
        final int iPort = Integer.parseInt(asArgs[6]);
        final int iFirst = asArgs.length > 7 ? Integer.parseInt(asArgs[7]) : 1;
        final Ledger[] aLedgers = new Ledger[iClients];
        List<Thread> aThreads = new ArrayList<>();
        for (int i = 0; i < iClients; i++) {
            final int iClient = iFirst + i;
            final Ledger stL = aLedgers[i] = new Ledger();
            aThreads.add(new Thread(() -> client(sUrl, iClient, lEnd, stL)));
        }
        for (int i = 0; i < 2; i++) {
            aThreads.add(new Thread(() -> resetter(sHost, iPort, lEnd)));
            aThreads.add(new Thread(() -> staller(sHost, iPort, lEnd)));
        }
        for (Thread t : aThreads) t.start();
        boolean bStuck = false;
        for (Thread t : aThreads) {
            /* Every wait of a requester is bounded (the driver's query
             * time-out, the sockets' time-outs); this bounds the rest. */
            t.join(Math.max(1, lEnd - System.currentTimeMillis()) + 120000);
            if (t.isAlive()) bStuck = true;
        }
        long lC = 0, lF = 0, lU = 0;
        try (PrintWriter w = new PrintWriter(asArgs[4])) {
            for (Ledger stL : aLedgers) {
                for (Map.Entry<Long, String> e : stL.mCommitted.entrySet()) w.println("C " + e.getKey() + " " + e.getValue());
                for (Map.Entry<Long, String> e : stL.mFailed.entrySet()) w.println("F " + e.getKey() + " " + e.getValue());
                for (Map.Entry<Long, String> e : stL.mInFlight.entrySet()) w.println("U " + e.getKey() + " " + e.getValue());
                lC += stL.mCommitted.size();
                lF += stL.mFailed.size();
                lU += stL.mInFlight.size();
            }
        }
        System.out.println("run: " + iClients + " requesters, " + lC + " inserts committed, " + lF + " failed, " + lU
                           + " in flight at a fault; " + lReads.get() + " reads back of " + lReadRows.get() + " rows; "
                           + lReconnects.get() + " reconnects; " + lResets.get() + " resets inside a DSS; " + lStalls.get()
                           + " stalls inside a DSS, " + lStallsDropped.get() + " dropped by the relay");
        if (bStuck) fault("a requester was still busy two minutes after the run's end");
        if (lC == 0) fault("no insert was committed");
        for (String s : aFaults) System.out.println("FAULT " + s);
        return aFaults.isEmpty() ? 0 : 1;
    }

    static int verify(String[] asArgs) throws Exception {
        Map<Long, String[]> mLedger = new HashMap<>();
        int iArg = 1;
        for (; iArg < asArgs.length && !asArgs[iArg].startsWith("jdbc:"); iArg++) {
            try (BufferedReader r = new BufferedReader(new FileReader(asArgs[iArg]))) {
                for (String s; (s = r.readLine()) != null;) {
                    String[] as = s.split(" ");
                    if (mLedger.put(Long.parseLong(as[1]), new String[] {as[0], as[2]}) != null)
                        fault("id " + as[1] + " twice in the ledgers");
                }
            }
        }
        Map<Long, List<String>> mFound = new HashMap<>();
        for (int i = iArg; i < asArgs.length; i++) {
            try (Connection c = connect(asArgs[i]); Statement st = c.createStatement()) {
                String sServer;
                try (ResultSet rs = st.executeQuery("select name from origin")) {
                    rs.next();
                    sServer = rs.getString(1);
                }
                try (ResultSet rs = st.executeQuery("select id, client, payload from items")) {
                    while (rs.next()) {
                        long lId = rs.getLong(1);
                        if (rs.getInt(2) != lId / ID_SPAN || !payload(lId).equals(rs.getString(3)))
                            fault(sServer + ": row " + lId + " holds client " + rs.getInt(2) + ", " + rs.getString(3));
                        mFound.computeIfAbsent(lId, k -> new ArrayList<>()).add(sServer);
                    }
                }
            }
        }
        long lVerified = 0, lLanded = 0, lLost = 0;
        for (Map.Entry<Long, String[]> e : mLedger.entrySet()) {
            List<String> aWhere = mFound.getOrDefault(e.getKey(), Collections.emptyList());
            String sKind = e.getValue()[0], sServer = e.getValue()[1];
            if (sKind.equals("C")) {
                if (aWhere.size() == 1 && aWhere.get(0).equals(sServer)) lVerified++;
                else fault("committed row " + e.getKey() + " on " + sServer + " is found on " + aWhere);
            } else if (sKind.equals("F")) {
                if (!aWhere.isEmpty()) fault("row " + e.getKey() + ", failed before its commit, is found on " + aWhere);
            } else if (aWhere.isEmpty()) {
                lLost++;
            } else if (aWhere.size() == 1 && aWhere.get(0).equals(sServer)) {
                lLanded++;
            } else {
                fault("row " + e.getKey() + ", in flight to " + sServer + ", is found on " + aWhere);
            }
        }
        for (Long lId : mFound.keySet())
            if (!mLedger.containsKey(lId)) fault("row " + lId + " on " + mFound.get(lId) + " was never inserted by a requester");
        System.out.println("verify: " + lVerified + " committed rows found once on their server; of the in flight "
                           + lLanded + " landed and " + lLost + " did not; " + mFound.size() + " rows on the servers");
        for (String s : aFaults) System.out.println("FAULT " + s);
        return aFaults.isEmpty() ? 0 : 1;
    }

    public static void main(String[] asArgs) throws Exception {
        int iRc;
        switch (asArgs.length > 0 ? asArgs[0] : "") {
        case "init": iRc = init(asArgs); break;
        case "run": iRc = run(asArgs); break;
        case "verify": iRc = verify(asArgs); break;
        default:
            System.err.println("usage: SoakClient init URL NAME | run URL CLIENTS SECONDS LEDGER HOST PORT [FIRST] | verify LEDGER... URL...");
            iRc = 2;
        }
        System.exit(iRc);
    }
}
