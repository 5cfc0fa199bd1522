/*
 * The relay tests' own requester: Derby's JDBC client driven where ij
 * cannot express a case.  One run is one JVM; concurrency is threads.
 *
 *   rows URL USER CLIENTS ROWS   each client its own table (schema USERn):
 *                                prepared inserts, then a select read
 *                                back; a digest per client, checked
 *                                against the rows it wrote
 *   lobs URL USER SIZE           a statement longer than 32767 bytes, and
 *                                a BLOB and a CLOB of SIZE written as
 *                                parameters and read back
 *   wide URL USER                rows of 96000 bytes: replies whose query
 *                                blocks pass 32767 bytes
 *   crowd URL HOST PORT N        N silent sockets and N with 3 bytes of a
 *                                DSS header open, then one client served;
 *                                the sockets are still open afterwards
 *   slow URL USER ROWS MS        a select read a row every MS ms; "fetching"
 *                                once the first row is in
 *   raw HOST PORT [LOCAL]        an EXCSAT over a socket bound to LOCAL:
 *                                "reply" and the DSS header, or "closed"
 *   blocks HOST PORT USER ROWS   a select whose requester asks for query
 *                                blocks of 1 MB: Derby's client always asks
 *                                for 32767 bytes, so it talks through a
 *                                proxy here that rewrites QRYBLKSZ; the
 *                                server then continues its QRYDTA DSSs
 *   fails URL USER EXECS FAILS   a table made in USER's schema, which must
 *                                have none yet; one prepared insert
 *                                executed EXECS times (each on its own,
 *                                no batch), then FAILS selects from a
 *                                table that does not exist; what ran and
 *                                each failure's SQLSTATE as the driver
 *                                reports it
 *   hold URL USER CLIENTS FILE   CLIENTS connections at once, each with a
 *                                statement run, all held open until FILE
 *                                exists ("all open" once they are), then
 *                                closed; every wait bounded
 *
 * Exit status 0 when every check held, 1 otherwise (the reason printed).
 */
import java.io.InputStream;
import java.io.OutputStream;
import java.io.Reader;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.sql.Blob;
import java.sql.Clob;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

public class RelayClient {
    static final String PASSWORD = "pw";

    static String hex(byte[] acBytes) {
        StringBuilder sb = new StringBuilder();
        for (byte b : acBytes) sb.append(String.format("%02x", b & 0xff));
        return sb.toString();
    }

    static MessageDigest sha() throws Exception {
        return MessageDigest.getInstance("SHA-256");
    }

    static Connection connect(String sUrl, String sUser) throws SQLException {
        return DriverManager.getConnection(sUrl + ";user=" + sUser + ";password=" + PASSWORD);
    }

    /* The values of row id of a client: the same on every run. */
    static String name(int iClient, int iId) {
        StringBuilder sb = new StringBuilder("row " + iClient + "." + iId + " ");
        for (int i = 0; i < 40 + iId % 60; i++) sb.append((char) ('a' + (iId * 7 + i) % 26));
        return sb.toString();
    }

    static String note(int iId) {
        StringBuilder sb = new StringBuilder();
        for (int i = 0; i < (iId % 10) * 150; i++) sb.append((char) ('A' + (iId + i) % 26));
        return sb.toString();
    }

    /* Drops a table left by an earlier run; only its absence (or its
     * schema's) is quiet. */
    static void dropQuietly(Statement st, String sTable) throws SQLException {
        try {
            st.executeUpdate("drop table " + sTable);
        } catch (SQLException e) {
            if (!"42Y55".equals(e.getSQLState()) && !"42Y07".equals(e.getSQLState())) throw e;
        }
    }

    static String rowsClient(String sUrl, String sUser, int iClient, int iRows) throws Exception {
        MessageDigest stWrote = sha(), stRead = sha();
        try (Connection c = connect(sUrl, sUser)) {
            try (Statement st = c.createStatement()) {
                dropQuietly(st, "t");
                st.executeUpdate("create table t (id int primary key, name varchar(200), "
                                 + "amount decimal(9,2), note varchar(2000))");
            }
            c.setAutoCommit(false);
            try (PreparedStatement ps = c.prepareStatement("insert into t values (?, ?, ?, ?)")) {
                for (int iId = 1; iId <= iRows; iId++) {
                    ps.setInt(1, iId);
                    ps.setString(2, name(iClient, iId));
                    ps.setBigDecimal(3, new java.math.BigDecimal(iId % 1000 + "." + String.format("%02d", iId % 100)));
                    ps.setString(4, note(iId));
                    ps.addBatch();
                    stWrote.update((iId + "|" + name(iClient, iId) + "|" + note(iId) + "\n").getBytes(StandardCharsets.UTF_8));
                    if (iId % 100 == 0) ps.executeBatch();
                }
                ps.executeBatch();
            }
            c.commit();
            int iCount = 0;
            try (PreparedStatement ps = c.prepareStatement("select id, name, amount, note from t where id > ? order by id")) {
                ps.setInt(1, 0);
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) {
                        iCount++;
                        stRead.update((rs.getInt(1) + "|" + rs.getString(2) + "|" + rs.getString(4) + "\n").getBytes(StandardCharsets.UTF_8));
                    }
                }
            }
            c.commit();
            String sRead = hex(stRead.digest());
            if (!sRead.equals(hex(stWrote.digest())))
                throw new Exception("client " + iClient + ": the rows read back differ from those written");
            return "client " + iClient + ": " + iCount + " rows, sha256 " + sRead;
        }
    }

    static int rows(String[] asArgs) throws Exception {
        final String sUrl = asArgs[1], sUser = asArgs[2];
        final int iClients = Integer.parseInt(asArgs[3]), iRows = Integer.parseInt(asArgs[4]);
        final String[] asOut = new String[iClients];
        List<Thread> aThreads = new ArrayList<>();
        for (int i = 0; i < iClients; i++) {
            final int iClient = i;
            Thread t = new Thread(() -> {
                try {
                    asOut[iClient] = rowsClient(sUrl, sUser + iClient, iClient, iRows);
                } catch (SQLException e) {
                    asOut[iClient] = "client " + iClient + ": FAILED: " + e.getSQLState() + " " + e.getMessage();
                } catch (Exception e) {
                    asOut[iClient] = "client " + iClient + ": FAILED: " + e.getMessage();
                }
            });
            aThreads.add(t);
            t.start();
        }
        for (Thread t : aThreads) t.join();
        int iFailed = 0;
        for (String s : asOut) {
            System.out.println(s);
            if (s.contains("FAILED")) iFailed++;
        }
        return iFailed == 0 ? 0 : 1;
    }

    static byte[] pattern(int iSize) {
        byte[] ac = new byte[iSize];
        for (int i = 0; i < iSize; i++) ac[i] = (byte) (i * 31 + i / 251);
        return ac;
    }

    static String text(int iSize) {
        StringBuilder sb = new StringBuilder(iSize);
        for (int i = 0; i < iSize; i++) sb.append((char) ('a' + (i * 7 + i / 97) % 26));
        return sb.toString();
    }

    static int lobs(String[] asArgs) throws Exception {
        final String sUrl = asArgs[1], sUser = asArgs[2];
        final int iSize = Integer.parseInt(asArgs[3]);
        int iRc = 0;
        try (Connection c = connect(sUrl, sUser); Statement st = c.createStatement()) {
            /* 40000 characters of literal: the request DSS continues. */
            String sLong = "values length('" + text(20000) + "' || '" + text(20000) + "')";
            try (ResultSet rs = st.executeQuery(sLong)) {
                rs.next();
                System.out.println("statement of " + sLong.length() + " bytes: length " + rs.getInt(1));
                if (rs.getInt(1) != 40000) iRc = 1;
            }
            dropQuietly(st, "l");
            st.executeUpdate("create table l (id int, b blob(2M), c clob(2M))");
            byte[] acBlob = pattern(iSize);
            String sClob = text(iSize);
            try (PreparedStatement ps = c.prepareStatement("insert into l values (1, ?, ?)")) {
                ps.setBytes(1, acBlob);
                ps.setString(2, sClob);
                ps.executeUpdate();
            }
            try (PreparedStatement ps = c.prepareStatement("select b, c from l where id = ?")) {
                ps.setInt(1, 1);
                try (ResultSet rs = ps.executeQuery()) {
                    rs.next();
                    byte[] acBack = rs.getBytes(1);
                    String sBack = rs.getString(2);
                    boolean bBlob = java.util.Arrays.equals(acBlob, acBack);
                    boolean bClob = sClob.equals(sBack);
                    System.out.println("blob of " + acBack.length + " bytes, sha256 " + hex(sha().digest(acBack)) + (bBlob ? ", as written" : ", DIFFERS"));
                    System.out.println("clob of " + sBack.length() + " characters, sha256 " + hex(sha().digest(sBack.getBytes(StandardCharsets.UTF_8))) + (bClob ? ", as written" : ", DIFFERS"));
                    if (!bBlob || !bClob) iRc = 1;
                }
            }
        }
        return iRc;
    }

    static int wide(String[] asArgs) throws Exception {
        final String sUrl = asArgs[1], sUser = asArgs[2];
        MessageDigest stWrote = sha(), stRead = sha();
        int iCount = 0;
        try (Connection c = connect(sUrl, sUser); Statement st = c.createStatement()) {
            dropQuietly(st, "w");
            st.executeUpdate("create table w (id int, a varchar(32000), b varchar(32000), c varchar(32000))");
            try (PreparedStatement ps = c.prepareStatement("insert into w values (?, ?, ?, ?)")) {
                for (int i = 1; i <= 4; i++) {
                    String s = text(32000 - i);
                    ps.setInt(1, i);
                    ps.setString(2, s);
                    ps.setString(3, s.toUpperCase());
                    ps.setString(4, new StringBuilder(s).reverse().toString());
                    ps.executeUpdate();
                    stWrote.update((s + s.toUpperCase() + new StringBuilder(s).reverse()).getBytes(StandardCharsets.UTF_8));
                }
            }
            try (ResultSet rs = st.executeQuery("select a, b, c from w order by id")) {
                while (rs.next()) {
                    iCount++;
                    stRead.update((rs.getString(1) + rs.getString(2) + rs.getString(3)).getBytes(StandardCharsets.UTF_8));
                }
            }
        }
        String sRead = hex(stRead.digest());
        boolean bSame = sRead.equals(hex(stWrote.digest()));
        System.out.println(iCount + " rows of 3 columns of about 32000 characters, sha256 " + sRead + (bSame ? ", as written" : ", DIFFERS"));
        return bSame && iCount == 4 ? 0 : 1;
    }

    /* True when the peer has not closed the socket. */
    static boolean stillOpen(Socket s) throws Exception {
        s.setSoTimeout(1);
        try {
            return s.getInputStream().read() >= 0;
        } catch (SocketTimeoutException e) {
            return true;
        } catch (java.io.IOException e) {
            return false;
        }
    }

    static int crowd(String[] asArgs) throws Exception {
        final String sUrl = asArgs[1], sHost = asArgs[2];
        final int iPort = Integer.parseInt(asArgs[3]), iEach = Integer.parseInt(asArgs[4]);
        List<Socket> aSockets = new ArrayList<>();
        for (int i = 0; i < 2 * iEach; i++) {
            Socket s = new Socket(sHost, iPort);
            if (i >= iEach) {
                /* 3 bytes of the header of a 51-byte DSS. */
                s.getOutputStream().write(new byte[] {0x00, 0x33, (byte) 0xD0});
                s.getOutputStream().flush();
            }
            aSockets.add(s);
        }
        System.out.println(iEach + " silent sockets and " + iEach + " with 3 bytes of a DSS open");
        long lStart = System.nanoTime();
        int iRows = 0;
        try (Connection c = connect(sUrl, "crowd"); Statement st = c.createStatement();
             ResultSet rs = st.executeQuery("select tablename from sys.systables")) {
            while (rs.next()) iRows++;
        }
        long lMs = (System.nanoTime() - lStart) / 1000000;
        int iOpen = 0;
        for (Socket s : aSockets)
            if (stillOpen(s)) iOpen++;
        System.out.println("served " + iRows + " rows in " + lMs + " ms; " + iOpen + " of " + aSockets.size() + " sockets still open");
        for (Socket s : aSockets) s.close();
        return iRows > 0 && iOpen == aSockets.size() ? 0 : 1;
    }

    static int slow(String[] asArgs) throws Exception {
        final String sUrl = asArgs[1], sUser = asArgs[2];
        final int iRows = Integer.parseInt(asArgs[3]), iMs = Integer.parseInt(asArgs[4]);
        int iRead = 0;
        try (Connection c = connect(sUrl, sUser); Statement st = c.createStatement()) {
            dropQuietly(st, "s");
            st.executeUpdate("create table s (id int, filler varchar(1000))");
            c.setAutoCommit(false);
            try (PreparedStatement ps = c.prepareStatement("insert into s values (?, ?)")) {
                for (int i = 1; i <= iRows; i++) {
                    ps.setInt(1, i);
                    ps.setString(2, text(1000));
                    ps.addBatch();
                }
                ps.executeBatch();
            }
            c.commit();
            try (ResultSet rs = st.executeQuery("select id, filler from s order by id")) {
                while (rs.next()) {
                    if (++iRead == 1) {
                        System.out.println("fetching");
                        System.out.flush();
                    }
                    Thread.sleep(iMs);
                }
            }
            c.commit();
            System.out.println("done: " + iRead + " rows");
            return iRead == iRows ? 0 : 1;
        } catch (SQLException e) {
            System.out.println("error after " + iRead + " rows: " + e.getSQLState() + " " + e.getMessage());
            return 1;
        }
    }

    static int raw(String[] asArgs) throws Exception {
        Socket s = new Socket();
        if (asArgs.length > 3) s.bind(new InetSocketAddress(InetAddress.getByName(asArgs[3]), 0));
        try {
            s.connect(new InetSocketAddress(asArgs[1], Integer.parseInt(asArgs[2])), 10000);
        } catch (java.net.ConnectException e) {
            throw e;
        } catch (java.net.SocketException e) {
            /* A refused peer reset before the connect was seen to end:
             * on a busy machine the reset may come first. */
            System.out.println("closed from " + (asArgs.length > 3 ? asArgs[3] : "an unbound address"));
            s.close();
            return 1;
        }
        /* Taken before anything else: a refused peer is reset at once, and
         * a socket already reset may no longer name its address. */
        final String sLocal = asArgs.length > 3 ? asArgs[3] : s.getLocalAddress().getHostAddress();
        /* The reply's DSS header and its first object's length and code
         * point: EXCSATRD (1443) from a server, CMDCHKRM (1254) from a
         * relay that refuses. */
        byte[] acHead = new byte[10];
        int iGot = 0;
        try {
            s.setSoTimeout(10000);
            OutputStream out = s.getOutputStream();
            /* EXCSAT with the manager levels of an ordinary requester. */
            out.write(new byte[] {0x00, 0x22, (byte) 0xD0, 0x01, 0x00, 0x01, 0x00, 0x1C, 0x10, 0x41,
                                  0x00, 0x18, 0x14, 0x04, 0x14, 0x03, 0x00, 0x07, 0x24, 0x07, 0x00, 0x07,
                                  0x14, 0x74, 0x00, 0x05, 0x24, 0x0F, 0x00, 0x07, 0x14, 0x40, 0x00, 0x07});
            out.flush();
            InputStream in = s.getInputStream();
            for (int n; iGot < 10 && (n = in.read(acHead, iGot, 10 - iGot)) > 0;) iGot += n;
        } catch (java.io.IOException e) {
            /* reset: closed (a refused peer is reset) */
        }
        s.close();
        if (iGot < 10) {
            System.out.println("closed from " + sLocal);
            return 1;
        }
        final String sCp = hex(acHead).substring(16);
        System.out.println("reply " + hex(acHead).substring(0, 12) + " " + sCp + " from " + sLocal);
        return sCp.equals("1443") ? 0 : 1;
    }

    static final int BIG_BLOCK = 1 << 20;

    static void readFully(InputStream in, byte[] ac, int iOff, int iLen) throws java.io.IOException {
        while (iLen > 0) {
            int n = in.read(ac, iOff, iLen);
            if (n < 0) throw new java.io.EOFException();
            iOff += n;
            iLen -= n;
        }
    }

    static int big16(byte[] ac, int i) {
        return ((ac[i] & 0xff) << 8) | (ac[i + 1] & 0xff);
    }

    /* Copies DSSs from in to out; in request DSSs a QRYBLKSZ parameter of
     * the command is set to BIG_BLOCK.  The largest DSS seen, and how many
     * continued, land in aiSeen. */
    static void pumpDss(InputStream in, OutputStream out, boolean bRewrite, long[] alSeen) {
        byte[] ac = new byte[65536];
        try {
            for (;;) {
                readFully(in, ac, 0, 2);
                int iHead = big16(ac, 0);
                int iLen = iHead & 0x7fff;
                readFully(in, ac, 2, iLen - 2);
                if (bRewrite && (iHead & 0x8000) == 0 && iLen >= 10 && (ac[3] & 0x0f) == 1) {
                    int iCmdEnd = 6 + big16(ac, 6);
                    for (int i = 10; i + 4 <= Math.min(iCmdEnd, iLen);) {
                        int iParam = big16(ac, i);
                        if (iParam < 4) break;
                        if (big16(ac, i + 2) == 0x2114 && iParam == 8) {
                            ac[i + 4] = (byte) (BIG_BLOCK >>> 24);
                            ac[i + 5] = (byte) (BIG_BLOCK >>> 16);
                            ac[i + 6] = (byte) (BIG_BLOCK >>> 8);
                            ac[i + 7] = (byte) BIG_BLOCK;
                            alSeen[2]++;
                        }
                        i += iParam;
                    }
                }
                out.write(ac, 0, iLen);
                long lTotal = iLen;
                boolean bMore = (iHead & 0x8000) != 0;
                if (bMore) alSeen[1]++;
                while (bMore) {
                    readFully(in, ac, 0, 2);
                    int iPiece = big16(ac, 0);
                    bMore = (iPiece & 0x8000) != 0;
                    readFully(in, ac, 2, (iPiece & 0x7fff) - 2);
                    out.write(ac, 0, iPiece & 0x7fff);
                    lTotal += iPiece & 0x7fff;
                }
                out.flush();
                synchronized (alSeen) {
                    alSeen[0] = Math.max(alSeen[0], lTotal);
                }
            }
        } catch (java.io.IOException e) {
            /* either side closed */
        }
        try {
            out.close();
        } catch (java.io.IOException e) {
            /* already */
        }
    }

    static int blocks(String[] asArgs) throws Exception {
        final String sHost = asArgs[1], sUser = asArgs[3];
        final int iPort = Integer.parseInt(asArgs[2]), iRows = Integer.parseInt(asArgs[4]);
        final java.net.ServerSocket stListen = new java.net.ServerSocket(0, 5, InetAddress.getByName("127.0.0.1"));
        final long[] alUp = new long[3], alDown = new long[3];
        Thread stProxy = new Thread(() -> {
            try {
                for (;;) {
                    final Socket stReq = stListen.accept();
                    final Socket stSrv = new Socket(sHost, iPort);
                    new Thread(() -> {
                        try {
                            pumpDss(stSrv.getInputStream(), stReq.getOutputStream(), false, alDown);
                        } catch (java.io.IOException e) {
                            /* closed */
                        }
                    }).start();
                    new Thread(() -> {
                        try {
                            pumpDss(stReq.getInputStream(), stSrv.getOutputStream(), true, alUp);
                        } catch (java.io.IOException e) {
                            /* closed */
                        }
                    }).start();
                }
            } catch (java.io.IOException e) {
                /* listener closed */
            }
        });
        stProxy.setDaemon(true);
        stProxy.start();
        String sUrl = "jdbc:derby://127.0.0.1:" + stListen.getLocalPort() + "/gwdb";
        MessageDigest stWrote = sha(), stRead = sha();
        int iCount = 0;
        try (Connection c = connect(sUrl, sUser); Statement st = c.createStatement()) {
            dropQuietly(st, "b");
            st.executeUpdate("create table b (id int, v varchar(1000))");
            c.setAutoCommit(false);
            try (PreparedStatement ps = c.prepareStatement("insert into b values (?, ?)")) {
                for (int i = 1; i <= iRows; i++) {
                    ps.setInt(1, i);
                    ps.setString(2, name(i, i) + text(800));
                    ps.addBatch();
                    stWrote.update((i + name(i, i) + text(800)).getBytes(StandardCharsets.UTF_8));
                }
                ps.executeBatch();
            }
            c.commit();
            try (PreparedStatement ps = c.prepareStatement("select id, v from b order by id")) {
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) {
                        iCount++;
                        stRead.update((rs.getInt(1) + rs.getString(2)).getBytes(StandardCharsets.UTF_8));
                    }
                }
            }
            c.commit();
        }
        stListen.close();
        String sRead = hex(stRead.digest());
        boolean bSame = sRead.equals(hex(stWrote.digest()));
        System.out.println(iCount + " rows, sha256 " + sRead + (bSame ? ", as written" : ", DIFFERS"));
        synchronized (alDown) {
            System.out.println("query blocks of " + BIG_BLOCK + " bytes asked " + alUp[2]
                               + " times; replies: " + alDown[1] + " continued DSSs, the largest " + alDown[0] + " bytes");
        }
        return bSame && iCount == iRows && alDown[1] > 0 ? 0 : 1;
    }

    /* The table a select of the failing kind names, and never made. */
    static final String ABSENT = "no_such_table_here";

    static int fails(String[] asArgs) throws Exception {
        final String sUrl = asArgs[1], sUser = asArgs[2];
        final int iExecs = Integer.parseInt(asArgs[3]), iFails = Integer.parseInt(asArgs[4]);
        int iRan = 0, iFailed = 0;
        try (Connection c = connect(sUrl, sUser); Statement st = c.createStatement()) {
            /* No drop of an earlier table: its absence would be a failure
             * of its own. */
            st.executeUpdate("create table f (id int, v varchar(40))");
            iRan++;
            try (PreparedStatement ps = c.prepareStatement("insert into f values (?, ?)")) {
                for (int i = 1; i <= iExecs; i++) {
                    ps.setInt(1, i);
                    ps.setString(2, name(i, i).substring(0, 20));
                    if (ps.executeUpdate() != 1) throw new Exception("insert " + i + " wrote no row");
                    iRan++;
                }
            }
            System.out.println("prepared insert executed " + iExecs + " times");
            for (int i = 1; i <= iFails; i++) {
                iRan++;
                try (ResultSet rs = st.executeQuery("select v from " + ABSENT + " where id = " + i)) {
                    System.out.println("failing select " + i + " did not fail");
                } catch (SQLException e) {
                    iFailed++;
                    System.out.println("failed " + i + ": " + e.getSQLState());
                }
            }
        }
        System.out.println("statements " + iRan + ", failed " + iFailed);
        return iFailed == iFails ? 0 : 1;
    }

    static int hold(String[] asArgs) throws Exception {
        final String sUrl = asArgs[1], sUser = asArgs[2];
        final int iClients = Integer.parseInt(asArgs[3]);
        final java.io.File stRelease = new java.io.File(asArgs[4]);
        final CountDownLatch stOpen = new CountDownLatch(iClients), stClose = new CountDownLatch(1);
        final String[] asOut = new String[iClients];
        List<Thread> aThreads = new ArrayList<>();
        for (int i = 0; i < iClients; i++) {
            final int iClient = i;
            Thread t = new Thread(() -> {
                boolean bCounted = false;
                try (Connection c = connect(sUrl, sUser + iClient); Statement st = c.createStatement();
                     ResultSet rs = st.executeQuery("values " + iClient + " * 2")) {
                    rs.next();
                    if (rs.getInt(1) != iClient * 2) throw new Exception("values gave " + rs.getInt(1));
                    stOpen.countDown();
                    bCounted = true;
                    /* Open until the test has looked, within a bound. */
                    asOut[iClient] = stClose.await(120, TimeUnit.SECONDS)
                        ? "client " + iClient + ": held"
                        : "client " + iClient + ": FAILED: never released";
                } catch (SQLException e) {
                    asOut[iClient] = "client " + iClient + ": FAILED: " + e.getSQLState() + " " + e.getMessage();
                } catch (Exception e) {
                    asOut[iClient] = "client " + iClient + ": FAILED: " + e.getMessage();
                }
                /* A client that failed does not keep the others waiting. */
                if (!bCounted) stOpen.countDown();
            });
            aThreads.add(t);
            t.start();
        }
        boolean bAll = stOpen.await(120, TimeUnit.SECONDS);
        for (String s : asOut)
            if (s != null && s.contains("FAILED")) bAll = false;
        if (bAll) {
            System.out.println("all " + iClients + " open");
            System.out.flush();
            for (int i = 0; i < 1200 && !stRelease.exists(); i++) Thread.sleep(100);
        }
        stClose.countDown();
        for (Thread t : aThreads) t.join();
        int iFailed = 0;
        for (String s : asOut) {
            System.out.println(s == null ? "a client never ended" : s);
            if (s == null || s.contains("FAILED")) iFailed++;
        }
        if (!bAll) System.out.println("FAILED: not all " + iClients + " were open at once");
        return bAll && iFailed == 0 && stRelease.exists() ? 0 : 1;
    }

    public static void main(String[] asArgs) throws Exception {
        int iRc;
        switch (asArgs.length > 0 ? asArgs[0] : "") {
        case "rows": iRc = rows(asArgs); break;
        case "lobs": iRc = lobs(asArgs); break;
        case "wide": iRc = wide(asArgs); break;
        case "crowd": iRc = crowd(asArgs); break;
        case "slow": iRc = slow(asArgs); break;
        case "raw": iRc = raw(asArgs); break;
        case "blocks": iRc = blocks(asArgs); break;
        case "fails": iRc = fails(asArgs); break;
        case "hold": iRc = hold(asArgs); break;
        default:
            System.err.println("usage: RelayClient rows|lobs|wide|crowd|slow|raw|blocks|fails|hold ...");
            iRc = 2;
        }
        System.exit(iRc);
    }
}
