// Bahasa Indonesia.
I18N_DICTS['id'] = {
  zediz: {
    update: { available: 'Versi {ver} sudah tersedia', open: 'Unduh', dismiss: 'Tutup' },
    picker: {
      title: 'Pilih avatarmu', sub: 'Pilih apa yang menampilkanmu di ruangan. Bisa diganti kapan saja.', src_window: 'Jendela',
      src_camera: 'Kamera', src_image: 'Gambar', src_spout: 'Spout2', image_last: 'Gambar sebelumnya', image_other: 'Gambar lain…',
      later: 'Nanti', spout_applied: 'Menampilkan pengirim Spout2 {name}',
    },
    entry: {
      tagline: 'Berkumpul sebagai avatar dan siaran bersama', bg_c1_title: 'Warna pertama', bg_c2_title: 'Warna kedua',
      dir_v: 'Vertikal', dir_h: 'Horizontal', dir_diag_dr: 'Diagonal (ke kanan bawah)', dir_diag_dl: 'Diagonal (ke kiri bawah)',
    },
    stream: {
      btn: 'Mode siaran', btn_on: 'Mode siaran aktif', title: 'Kunci panggung dan jaga kanvas tetap bersih untuk siaran',
      banner: 'Panggung tidak bisa diedit dalam mode siaran. Matikan mode siaran terlebih dahulu.', release: 'Matikan',
      howto: 'Mode siaran aktif: tangkap tampilan siaran di aplikasi streaming. Tekan “Matikan” untuk mengedit lagi.',
      help_title: 'Cara kerja mode siaran', fps: 'tampilan {fps} fps',
    },
    header: { not_joined: 'Belum di ruangan', id_btn_title: 'Salin kode ruangan', share_title: 'Salin tautan undangan', leave_title: 'Keluar dari ruangan', lock_title: 'Kunci' },
    toast: {
      not_joined: 'Kamu belum masuk ruangan', code_copied: 'Kode ruangan {code} disalin', url_copied: 'Tautan undangan disalin',
      no_camera: 'Kamera tidak ditemukan', no_spout: 'Belum ada pengirim Spout2. Avatarmu muncul begitu salah satunya dimulai.',
      no_clipboard_image: 'Tidak ada gambar di papan klip',
    },
  },
  camcut: { failed: 'Pemotongan latar gagal dan telah dimatikan' },
  photo: { btn: 'Foto', shoot: 'Ambil foto', saved: '{name} disimpan', empty: 'Belum ada yang bisa disimpan', failed: 'Foto tidak bisa disimpan' },
  entry: {
    tagline: 'Berkumpul sebagai avatar dan siaran bersama', name_label: 'Nama', name_ph: 'Nama tampilan (maks. 20)', title_label: 'Gelar',
    title_ph: 'Gelar (maks. 30)', bg_label: 'Latar kartu nama', bg_enable: 'Pakai latar', bg_grad: 'Gradasi', create_btn: 'Buat ruangan',
    or_divider: 'atau', code_label: 'Kode ruangan', code_ph: 'Kode 6 karakter', join_btn: 'Gabung', guide_link: 'Panduan',
    legal_link: 'Ketentuan', contact_link: 'Komunitas',
  },
  reconnect: { heading: 'Koneksi terputus. Menyambungkan ulang…', btn: 'Sambungkan sekarang' },
  room: {
    role_guest: 'Anggota', role_host: 'Host', connecting: 'Menyambungkan…', leave: 'Keluar', mode_a: 'A Bersama', mode_b: 'B Pribadi',
    mode_c: 'C Berbagi layar', trim: 'Pangkas', trim_confirm: 'Terapkan', trim_cancel: 'Batal',
  },
  guide: {
    snap: 'Tempel ke panduan', hide: 'Sembunyikan panduan', showing: 'Panduan tata letak', show: 'Tampilkan panduan',
    toast_unmatched: 'Beberapa tempat masih kosong; panduan menunjukkan letaknya', image_failed: 'Belum ada pratinjau, disimpan tanpa gambar',
  },
  roombg: {
    title: 'Latar ruangan', too_large: 'Gambar terlalu besar bahkan dengan kualitas terendah', toast_offered: 'Latarmu ditawarkan ke ruangan',
    video_too_large: 'Video lebih dari 8 MB', video_too_long: 'Video lebih dari 30 detik', video_too_big: 'Video lebih besar dari 1920×1080',
    video_unreadable: 'Video tidak bisa dibaca',
  },
  roomitem: {
    add: 'Tambah item ruangan', you: 'Kamu', full: 'Kamu bisa menaruh hingga {n} item', fail_type: 'Jenis file ini tidak bisa dipakai',
    fail_size: 'File terlalu besar', fail_side: 'Gambar terlalu besar', fail_url: 'Gambar tidak bisa disiapkan', fail_decode: 'Gambar tidak bisa dibaca',
    need_room: 'Masuk ke ruangan dulu', remove: 'Hapus', reset_size: 'Ukuran asli',
  },
};
