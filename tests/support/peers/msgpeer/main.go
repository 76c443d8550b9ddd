// An independent reader and writer of control message frames, built on Go's
// encoding/json and encoding/binary from the message tables alone. It reads
// frames from stdin, decodes each body into the record its letter names,
// encodes the record again and writes the new frame to stdout. Bytes that
// survive this unchanged are bytes a Go peer reads and writes identically.
package main

import (
	"bufio"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"os"
)

type ClientSpec struct {
	Type           string `json:"type,omitempty"`
	AlwaysAuthPass bool   `json:"always_auth_pass,omitempty"`
}

type Login struct {
	Version      string            `json:"version,omitempty"`
	Hostname     string            `json:"hostname,omitempty"`
	Os           string            `json:"os,omitempty"`
	Arch         string            `json:"arch,omitempty"`
	User         string            `json:"user,omitempty"`
	PrivilegeKey string            `json:"privilege_key,omitempty"`
	Timestamp    int64             `json:"timestamp,omitempty"`
	RunID        string            `json:"run_id,omitempty"`
	Metas        map[string]string `json:"metas,omitempty"`
	Credential   string            `json:"credential,omitempty"`
	ClientSpec   *ClientSpec       `json:"client_spec,omitempty"`
	PoolCount    int64             `json:"pool_count,omitempty"`
}

type LoginResp struct {
	Version string `json:"version,omitempty"`
	RunID   string `json:"run_id,omitempty"`
	Error   string `json:"error,omitempty"`
}

type NewProxy struct {
	ProxyName          string            `json:"proxy_name,omitempty"`
	ProxyType          string            `json:"proxy_type,omitempty"`
	UseEncryption      bool              `json:"use_encryption,omitempty"`
	UseCompression     bool              `json:"use_compression,omitempty"`
	BandwidthLimit     string            `json:"bandwidth_limit,omitempty"`
	BandwidthLimitMode string            `json:"bandwidth_limit_mode,omitempty"`
	Group              string            `json:"group,omitempty"`
	GroupKey           string            `json:"group_key,omitempty"`
	Metas              map[string]string `json:"metas,omitempty"`
	Annotations        map[string]string `json:"annotations,omitempty"`
	LocalPort          int64             `json:"local_port,omitempty"`
	RemotePort         int64             `json:"remote_port,omitempty"`
	CustomDomains      []string          `json:"custom_domains,omitempty"`
	Subdomain          string            `json:"subdomain,omitempty"`
	Locations          []string          `json:"locations,omitempty"`
	HTTPUser           string            `json:"http_user,omitempty"`
	HTTPPwd            string            `json:"http_pwd,omitempty"`
	HostHeaderRewrite  string            `json:"host_header_rewrite,omitempty"`
	Headers            map[string]string `json:"headers,omitempty"`
	ResponseHeaders    map[string]string `json:"response_headers,omitempty"`
	RouteByHTTPUser    string            `json:"route_by_http_user,omitempty"`
	Sk                 string            `json:"sk,omitempty"`
	AllowUsers         []string          `json:"allow_users,omitempty"`
	Multiplexer        string            `json:"multiplexer,omitempty"`
}

type NewProxyResp struct {
	ProxyName  string `json:"proxy_name,omitempty"`
	RemoteAddr string `json:"remote_addr,omitempty"`
	Error      string `json:"error,omitempty"`
}

type CloseProxy struct {
	ProxyName string `json:"proxy_name,omitempty"`
}

type NewWorkConn struct {
	RunID        string `json:"run_id,omitempty"`
	PrivilegeKey string `json:"privilege_key,omitempty"`
	Timestamp    int64  `json:"timestamp,omitempty"`
}

type ReqWorkConn struct{}

type StartWorkConn struct {
	ProxyName string `json:"proxy_name,omitempty"`
	SrcAddr   string `json:"src_addr,omitempty"`
	DstAddr   string `json:"dst_addr,omitempty"`
	SrcPort   uint16 `json:"src_port,omitempty"`
	DstPort   uint16 `json:"dst_port,omitempty"`
	Error     string `json:"error,omitempty"`
}

type NewVisitorConn struct {
	RunID          string `json:"run_id,omitempty"`
	ProxyName      string `json:"proxy_name,omitempty"`
	SignKey        string `json:"sign_key,omitempty"`
	Timestamp      int64  `json:"timestamp,omitempty"`
	UseEncryption  bool   `json:"use_encryption,omitempty"`
	UseCompression bool   `json:"use_compression,omitempty"`
}

type NewVisitorConnResp struct {
	ProxyName string `json:"proxy_name,omitempty"`
	Error     string `json:"error,omitempty"`
}

type Ping struct {
	PrivilegeKey string `json:"privilege_key,omitempty"`
	Timestamp    int64  `json:"timestamp,omitempty"`
}

type Pong struct {
	Error string `json:"error,omitempty"`
}

type UDPPacket struct {
	Content    []byte       `json:"c,omitempty"`
	LocalAddr  *net.UDPAddr `json:"l,omitempty"`
	RemoteAddr *net.UDPAddr `json:"r,omitempty"`
}

type NatHoleVisitor struct {
	TransactionID string   `json:"transaction_id,omitempty"`
	ProxyName     string   `json:"proxy_name,omitempty"`
	PreCheck      bool     `json:"pre_check,omitempty"`
	Protocol      string   `json:"protocol,omitempty"`
	SignKey       string   `json:"sign_key,omitempty"`
	Timestamp     int64    `json:"timestamp,omitempty"`
	MappedAddrs   []string `json:"mapped_addrs,omitempty"`
	AssistedAddrs []string `json:"assisted_addrs,omitempty"`
}

type NatHoleClient struct {
	TransactionID string   `json:"transaction_id,omitempty"`
	ProxyName     string   `json:"proxy_name,omitempty"`
	Sid           string   `json:"sid,omitempty"`
	MappedAddrs   []string `json:"mapped_addrs,omitempty"`
	AssistedAddrs []string `json:"assisted_addrs,omitempty"`
}

type PortsRange struct {
	From int64 `json:"from,omitempty"`
	To   int64 `json:"to,omitempty"`
}

type NatHoleDetectBehavior struct {
	Role              string       `json:"role,omitempty"`
	Mode              int64        `json:"mode,omitempty"`
	TTL               int64        `json:"ttl,omitempty"`
	SendDelayMs       int64        `json:"send_delay_ms,omitempty"`
	ReadTimeoutMs     int64        `json:"read_timeout,omitempty"`
	CandidatePorts    []PortsRange `json:"candidate_ports,omitempty"`
	SendRandomPorts   int64        `json:"send_random_ports,omitempty"`
	ListenRandomPorts int64        `json:"listen_random_ports,omitempty"`
}

type NatHoleResp struct {
	TransactionID  string                 `json:"transaction_id,omitempty"`
	Sid            string                 `json:"sid,omitempty"`
	Protocol       string                 `json:"protocol,omitempty"`
	CandidateAddrs []string               `json:"candidate_addrs,omitempty"`
	AssistedAddrs  []string               `json:"assisted_addrs,omitempty"`
	DetectBehavior *NatHoleDetectBehavior `json:"detect_behavior,omitempty"`
	Error          string                 `json:"error,omitempty"`
}

type NatHoleSid struct {
	TransactionID string `json:"transaction_id,omitempty"`
	Sid           string `json:"sid,omitempty"`
	Response      bool   `json:"response,omitempty"`
	Nonce         string `json:"nonce,omitempty"`
}

type NatHoleReport struct {
	Sid     string `json:"sid,omitempty"`
	Success bool   `json:"success,omitempty"`
}

func newRecord(letter byte) (interface{}, bool) {
	switch letter {
	case 'o':
		return &Login{}, true
	case '1':
		return &LoginResp{}, true
	case 'p':
		return &NewProxy{}, true
	case '2':
		return &NewProxyResp{}, true
	case 'c':
		return &CloseProxy{}, true
	case 'w':
		return &NewWorkConn{}, true
	case 'r':
		return &ReqWorkConn{}, true
	case 's':
		return &StartWorkConn{}, true
	case 'v':
		return &NewVisitorConn{}, true
	case '3':
		return &NewVisitorConnResp{}, true
	case 'h':
		return &Ping{}, true
	case '4':
		return &Pong{}, true
	case 'u':
		return &UDPPacket{}, true
	case 'i':
		return &NatHoleVisitor{}, true
	case 'n':
		return &NatHoleClient{}, true
	case 'm':
		return &NatHoleResp{}, true
	case '5':
		return &NatHoleSid{}, true
	case '6':
		return &NatHoleReport{}, true
	}
	return nil, false
}

func fail(format string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", a...)
	os.Exit(1)
}

func main() {
	in := bufio.NewReader(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for {
		letter, err := in.ReadByte()
		if err == io.EOF {
			return
		}
		if err != nil {
			fail("read letter: %v", err)
		}
		var length int64
		if err := binary.Read(in, binary.BigEndian, &length); err != nil {
			fail("read length: %v", err)
		}
		if length < 0 || length > 10240 {
			fail("bad length %d", length)
		}
		body := make([]byte, length)
		if _, err := io.ReadFull(in, body); err != nil {
			fail("read body: %v", err)
		}
		rec, ok := newRecord(letter)
		if !ok {
			fail("unknown letter %q", letter)
		}
		if err := json.Unmarshal(body, rec); err != nil {
			fail("decode %q: %v", letter, err)
		}
		again, err := json.Marshal(rec)
		if err != nil {
			fail("encode %q: %v", letter, err)
		}
		frame := make([]byte, 9+len(again))
		frame[0] = letter
		binary.BigEndian.PutUint64(frame[1:9], uint64(len(again)))
		copy(frame[9:], again)
		out.Write(frame)
	}
}
