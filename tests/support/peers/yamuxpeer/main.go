// Test peer for the yamux session tests, built on the independent Go library.
//
//	yamuxpeer [flags] <server|client> <addr> <mode>
//	    server: listens on <addr>, prints "port <n>" and runs a yamux server
//	    session on the first accepted connection; client: dials <addr> and
//	    runs a client session. Then, by mode:
//	echo      accepts streams and echoes each until its end, then closes it
//	open      opens -streams streams at once, writes -size pseudo-random
//	          bytes on each, reads the echo back, closes the stream (FIN)
//	          and prints "open ok" or "open failed: <why>"
//	hold      accepts streams; writes -size bytes on each without waiting
//	          for the peer to read, prints "wrote <n>", then closes it
//	noaccept  never accepts (streams stay unacknowledged)
//	goaway    accepts one stream, sends go-away, then echoes that stream
//	opengoaway opens one stream, writes "x", reads one byte back, then tries
//	          to open another and prints "refused" when that fails
//	alive     waits -wait ms (keep-alive pings go both ways meanwhile), then
//	          opens a stream, checks an echo and prints "alive ok"
//
// flags: -window (max stream window), -backlog, -keepalive (ms, 0 = off),
// -writetimeout (ms).
package main

import (
	"bytes"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

var (
	window       = flag.Uint("window", 256*1024, "max stream window")
	backlog      = flag.Int("backlog", 256, "accept backlog")
	keepalive    = flag.Int("keepalive", 0, "keep-alive interval in ms, 0 = off")
	writeTimeout = flag.Int("writetimeout", 10000, "connection write timeout in ms")
	streams      = flag.Int("streams", 1, "streams to open")
	size         = flag.Int("size", 1024, "bytes per stream")
	wait         = flag.Int("wait", 0, "ms to wait in alive mode")
)

func payload(n int, seed int64) []byte {
	b := make([]byte, n)
	rand.New(rand.NewSource(seed)).Read(b)
	return b
}

func echo(s net.Conn) {
	io.Copy(s, s)
	s.Close()
}

func main() {
	flag.Parse()
	if flag.NArg() != 3 {
		fmt.Fprintln(os.Stderr, "usage: yamuxpeer [flags] server|client addr mode")
		os.Exit(2)
	}
	role, addr, mode := flag.Arg(0), flag.Arg(1), flag.Arg(2)

	var conn net.Conn
	var err error
	if role == "server" {
		ln, lerr := net.Listen("tcp", addr)
		if lerr != nil {
			fmt.Println("listen:", lerr)
			os.Exit(1)
		}
		fmt.Printf("port %d\n", ln.Addr().(*net.TCPAddr).Port)
		conn, err = ln.Accept()
	} else {
		conn, err = net.Dial("tcp", addr)
	}
	if err != nil {
		fmt.Println("connect:", err)
		os.Exit(1)
	}

	cfg := yamux.DefaultConfig()
	cfg.MaxStreamWindowSize = uint32(*window)
	cfg.AcceptBacklog = *backlog
	cfg.EnableKeepAlive = *keepalive > 0
	if *keepalive > 0 {
		cfg.KeepAliveInterval = time.Duration(*keepalive) * time.Millisecond
	}
	cfg.ConnectionWriteTimeout = time.Duration(*writeTimeout) * time.Millisecond
	cfg.LogOutput = os.Stderr
	var sess *yamux.Session
	if role == "server" {
		sess, err = yamux.Server(conn, cfg)
	} else {
		sess, err = yamux.Client(conn, cfg)
	}
	if err != nil {
		fmt.Println("session:", err)
		os.Exit(1)
	}

	switch mode {
	case "echo":
		for {
			s, err := sess.Accept()
			if err != nil {
				return
			}
			go echo(s)
		}
	case "open":
		var wg sync.WaitGroup
		var mu sync.Mutex
		var failure error
		for i := 0; i < *streams; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				fail := func(e error) {
					mu.Lock()
					if failure == nil {
						failure = e
					}
					mu.Unlock()
				}
				s, err := sess.Open()
				if err != nil {
					fail(err)
					return
				}
				// Closing here would also end our reading, so the echo
				// is read in full first.
				data := payload(*size, int64(i))
				go s.Write(data)
				got := make([]byte, len(data))
				if _, err := io.ReadFull(s, got); err != nil {
					fail(fmt.Errorf("stream %d: %v", i, err))
				} else if !bytes.Equal(got, data) {
					fail(fmt.Errorf("stream %d: the echo differs", i))
				}
				s.Close()
			}(i)
		}
		wg.Wait()
		if failure != nil {
			fmt.Println("open failed:", failure)
		} else {
			fmt.Println("open ok")
		}
		sess.Close()
	case "hold":
		for {
			s, err := sess.Accept()
			if err != nil {
				return
			}
			go func(s net.Conn) {
				n, _ := s.Write(payload(*size, 1))
				fmt.Printf("wrote %d\n", n)
				s.Close()
			}(s)
		}
	case "noaccept":
		<-sess.CloseChan()
	case "goaway":
		s, err := sess.Accept()
		if err != nil {
			return
		}
		sess.GoAway()
		echo(s)
		<-sess.CloseChan()
	case "opengoaway":
		s, err := sess.Open()
		if err != nil {
			fmt.Println("open:", err)
			return
		}
		s.Write([]byte("x"))
		b := make([]byte, 1)
		if _, err := io.ReadFull(s, b); err != nil {
			fmt.Println("read:", err)
			return
		}
		if _, err := sess.Open(); err == yamux.ErrRemoteGoAway {
			fmt.Println("refused")
		} else {
			fmt.Println("not refused:", err)
		}
		s.Close()
		<-sess.CloseChan()
	case "alive":
		time.Sleep(time.Duration(*wait) * time.Millisecond)
		if sess.IsClosed() {
			fmt.Println("alive failed: session closed")
			return
		}
		s, err := sess.Open()
		if err != nil {
			fmt.Println("alive failed:", err)
			return
		}
		s.Write([]byte("ping?"))
		b := make([]byte, 5)
		if _, err := io.ReadFull(s, b); err != nil || string(b) != "ping?" {
			fmt.Println("alive failed:", err)
			return
		}
		fmt.Println("alive ok")
		s.Close()
		<-sess.CloseChan()
	default:
		fmt.Println("unknown mode", mode)
		os.Exit(2)
	}
}
